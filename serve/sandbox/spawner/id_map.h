#ifndef RCBC_SERVE_SANDBOX_SPAWNER_ID_MAP_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_ID_MAP_H_

// The id maps of the user namespaces the front makes: the server's (for the
// sessions' network, session_network.h), the spawner's (for the sessions'
// root, session_root.h) and each session init's (session_init.h), what the
// front may map, and what its own namespace maps.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace rcbc::serve::sandbox {

// Writing the maps.

// WriteProcFile writes |text| to /proc/PID/|name| (an id map, setgroups),
// /proc/self/|name| for |pid| 0, in one write, as the kernel asks, with
// |proc| a descriptor of /proc (or AT_FDCWD, for the path); false, with
// |problem| set, if it cannot.
bool WriteProcFile(int proc, pid_t pid, const char* name, const std::string& text, std::string& problem);

// MayMapOtherIds tells whether the caller holds CAP_SETUID and CAP_SETGID,
// which mapping ids other than its own needs, and whether 65534 and
// setgroups exist in its user namespace to map onto. Asked of the
// capabilities, not learnt by trying: a front whose own uid is 65534 may
// write the uid map without them, and the gid map would then be refused for
// every session.
bool MayMapOtherIds();

// OwnUidIsRootOutside tells whether the caller's effective uid is uid 0 one
// user namespace out (in the initial namespace, uid 0 itself): what a map of
// the front's own ids would make a session's 65534 there.
bool OwnUidIsRootOutside();

// MapOwnIdsAndNobody writes the id maps of |pid|, which has just made a user
// namespace, with |uid| and |gid| and 65534, each onto itself. It needs
// MayMapOtherIds() in the writer, outside that namespace; false, with
// |problem| set, if it cannot.
bool MapOwnIdsAndNobody(pid_t pid, uid_t uid, gid_t gid, std::string& problem);

// MapOntoOwnIds writes the id maps of |pid| (0: the caller), which has
// just made a user namespace, as a process needs no privilege to: |inside|
// (the same ids, or 65534) onto the writer's own uid and gid outside, |uid|
// and |gid|, one id each, with setgroups denied before the gid map, as the
// kernel asks: otherwise a process inside could drop a group that denies it
// a file. A writer inside the new namespace reads its ids before making it:
// there it has the overflow ids until the map is written. |proc| is a
// descriptor of /proc, or AT_FDCWD; false, with |problem| set, if it cannot.
enum class Inside : std::uint8_t { kSameIds, kNobody };
bool MapOntoOwnIds(int proc, pid_t pid, Inside inside, uid_t uid, gid_t gid, std::string& problem);

// MapIds maps uid and gid 65534 inside the init's new user namespace, as the
// front can: onto 65534 outside where it may map other ids (|mayMapOthers|,
// MayMapOtherIds() asked once at start; the init may then drop its groups),
// otherwise onto the front's own uid and gid, setgroups denied, through
// |proc|, a descriptor of /proc. false, with |problem| set, if it cannot.
bool MapIds(int proc, pid_t init, bool mayMapOthers, std::string& problem);

// The front's own user namespace.

// IdMapped tells whether |id| has a mapping in the front's own user
// namespace, in the given /proc/self map file ("uid_map" or "gid_map").
bool IdMapped(const char* mapFile, unsigned id);

// IdsMapped tells whether every id from |first| to |last| has a mapping in
// the front's own user namespace, in the given /proc/self map file.
bool IdsMapped(const char* mapFile, unsigned first, unsigned last);

// SetgroupsAllowed tells whether setgroups(2) may be called in the front's
// user namespace (and so in those it makes).
bool SetgroupsAllowed();

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_ID_MAP_H_
