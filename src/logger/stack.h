#pragma once

// Stack traces for entries that end the process.

#include <string>

namespace ostrel::logger {

// The calling thread's stack, innermost frame first, the logger's own frames
// left out: each frame is a function name on one line and, on the next,
// indented by a tab, its module with the offset into the function ("./ostrel
// (+0x1f)") or, when the name is unknown, into the module ("./ostrel+0x345e2"). Function names need
// the executable to export its symbols (-rdynamic); without them a frame shows "??".
std::string CaptureStack();

}  // namespace ostrel::logger
