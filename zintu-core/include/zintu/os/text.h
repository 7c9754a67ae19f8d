#pragma once
// White space at the ends of a text, in the two meanings the program uses:
// Unicode White_Space for what people type (names, labels, keys), and the
// ASCII set for what tools print and configuration lines. Both return a view
// into their argument. Pure functions; any thread may call them.

#include <string_view>

namespace zintu::os {

//! `text` without Unicode White_Space at either end. Ill-formed bytes (an
//! overlong form of a space among them) are not white space and are kept.
std::string_view trim_white_space(std::string_view text);

//! `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either end;
//! every other byte, U+00A0 and U+3000 among them, is kept.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace zintu::os
