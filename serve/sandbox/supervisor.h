#ifndef RCBC_SERVE_SANDBOX_SUPERVISOR_H_
#define RCBC_SERVE_SANDBOX_SUPERVISOR_H_

#include <sys/types.h>

#include <string>

// A confining front is two processes. The one started, the supervisor,
// stays where it was started: in the host's network namespace and, in a
// container, PID 1, whose namespaces are the ones other processes join
// (podman's --network container:NAME, a health check run beside the
// image). The one it forks, the server, enters the network namespace its
// sessions share (serve/sandbox/session_network.h) and does all the work.
// The supervisor holds nothing but the server's pid: it passes SIGTERM,
// SIGINT and SIGHUP on, reaps, opens the log file again for the server
// after a rotation (the server keeps no right to open files, and a root
// front's server runs under an id of its own), and ends with the server's
// status; the server dies with it, also when it is killed outright.
namespace rcbc::serve::sandbox {

// ForkServer forks the server. It returns 0 in the server, the server's pid
// in the supervisor, and -1, with |problem| set, if it cannot fork. Call it
// while the process has a single thread, with the passed-on signals and
// SIGCHLD blocked.
pid_t ForkServer(std::string& problem);

// SupervisorPid is, in the server, the supervisor's pid; -1 in a process
// that serves alone (--no-namespaces).
pid_t SupervisorPid();

// AskSupervisorForIdMaps, in the server, has the supervisor write the id
// maps of the user namespace the server has just made, with the server's
// own ids and 65534 (serve/sandbox/session_network.h says when). false,
// with |problem| set, if it could not.
bool AskSupervisorForIdMaps(std::string& problem);

// ReleaseSupervisor, in the server, says it will ask nothing more: the
// supervisor, which waits for that before anything else, goes on to pass
// signals.
void ReleaseSupervisor();

// OpenLogAgain, in the server, has the supervisor open the log file at
// |path| again (the path the supervisor was given: it opens no other) and
// returns the descriptor, or -errno.
int OpenLogAgain(const std::string& path);

// DifficultyChannel, in the server, is the socket on which the supervisor
// sends each new reading of the difficulty file (serve/admission/
// pow_difficulty.h): one message a reading, the errno as 4 bytes (0: the
// file's first bytes follow). The server only reads it.
int DifficultyChannel();

// Supervise is the rest of the supervisor's life, under its own filter
// (serve/sandbox/filters/front_filters.h): it passes on signals and opens
// the log file at |logPath| for the server, if there is one, until |server| ends,
// then returns the status to exit with (128 + the signal's number where a
// signal ended the server, which it reports on standard error). With a
// |difficultyPath|, it reads that file every kDifficultyFilePoll and sends
// the server each reading that differs from the one before.
int Supervise(pid_t server, const std::string& logPath, const std::string& difficultyPath = "");

}  // namespace rcbc::serve::sandbox

// The entry and the connection's stages names these as the front's own.
namespace rcbc::serve {
using sandbox::AskSupervisorForIdMaps;
using sandbox::DifficultyChannel;
using sandbox::ForkServer;
using sandbox::OpenLogAgain;
using sandbox::ReleaseSupervisor;
using sandbox::Supervise;
using sandbox::SupervisorPid;
}  // namespace rcbc::serve

#endif  // RCBC_SERVE_SANDBOX_SUPERVISOR_H_
