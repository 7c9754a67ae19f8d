#pragma once
// UTF-8 encoding and display widths of code points for the screen model.

#include <string>

#include "zintu/os/utf8.h"

namespace zintu::vt100 {

using os::append_utf8;

//! Columns a code point takes: 0 for combining and format characters, 2 for
//! East Asian wide and full-width ones, 1 otherwise; -1 for C1 controls.
int char_width(char32_t cp);

}  // namespace zintu::vt100
