#ifndef RCBC_SERVE_CONNECTION_LINES_H_
#define RCBC_SERVE_CONNECTION_LINES_H_

#include <chrono>
#include <string>

#include "serve/admission/admission.h"

namespace rcbc::serve {

// What a player reads from the front itself, never from the game: each
// line names the setting behind it and when to come back.

// RefusalLine: which limit refused the connection, and when to try again.
std::string RefusalLine(const Decision& decision);
// PreemptedLine ends a live game given up to a source holding fewer; it
// names no sooner a retry than |bucket|, what the player's bucket needs.
std::string PreemptedLine(std::chrono::seconds bucket = std::chrono::seconds(0));
// PowBanner is the challenge, how to solve it, and the prompt.
std::string PowBanner(const std::string& challenge);
std::string PowLateLine(std::chrono::seconds timeout);
std::string PowWrongLine();
std::string PowTooLongLine();
// PowPreemptedLine ends a connection owing work, given up to a source
// holding fewer when the pending places are all taken; |bucket| as above.
std::string PowPreemptedLine(std::chrono::seconds bucket = std::chrono::seconds(0));

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_CONNECTION_LINES_H_
