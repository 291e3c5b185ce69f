#ifndef RCBC_SERVE_CONNECTION_STAGE_H_
#define RCBC_SERVE_CONNECTION_STAGE_H_

namespace rcbc::serve {

// Stage is where a connection is in its life, in the order it goes through
// them. Server::Enter is the one place a connection moves, and each stage
// is begun by one function: kHeader by AwaitHeader, kWork by AskWork,
// kAdmission by Decide, kLive by StartSession (the Session's own life is
// Session::State from there), kClosing by Close (Server::End is every way
// there). Every stage has a deadline, a cap and its ways out:
//
//   stage      deadline               cap                        ways out
//   kHeader    kProxyHeaderTime (5 s) --max-pending, shared      kWork, kAdmission; kClosing
//              (trusted balancers     fairly between sources     with no line (bad header,
//              only)                                             hang-up, late, preempted,
//                                                                refused, drain)
//   kWork      --pow-timeout          --max-pending, shared      kAdmission (valid answer
//              (while the rounds in   fairly; a few checks in    or signed pass); kClosing
//              force are above 0)     flight per source          (wrong, late, too long,
//                                                                preempted, drain); closed
//                                                                (hang-up)
//   kAdmission none: decided at once  --max-sessions,            kLive; kClosing (refused)
//                                     --max-per-source,
//                                     --max-per-network,
//                                     --max-teardown (rate
//                                     taken on arrival)
//   kLive      --idle-timeout,        as admitted                the Session's own end, or
//              --time-limit                                      preempted, drain
//   kClosing   kCloseLinger (2 s)     kMaxLingeringRefusals      closed
//              (closing.h)            (before a game)
//
// A kLive session's slot is free again once its game is over (the player's
// connection and the service ended), before its processes are reaped: from
// there to its reaping it is in teardown, which --max-teardown bounds.
// Only kLive runs a process; kHeader and kWork hold a descriptor and a
// pending place, nothing more. Closing (closing.h) is the same for every way
// out, before a game (Server::Close) or after one (the Session's kClosing):
// the last line, the write side shut, the player's input read and dropped
// until they close or kCloseLinger passes.
enum class Stage { kHeader, kWork, kAdmission, kLive, kClosing };

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_CONNECTION_STAGE_H_
