#pragma once
// White space at the ends of a text, in the two meanings the program uses:
// Unicode White_Space for what people type (names, labels, keys), and the
// ASCII set for what tools print and configuration lines (both return a view
// into their argument); and the clean-ups of outside text before it is shown
// or used in a name. Pure functions; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zintu::os {

//! `text` without Unicode White_Space at either end. Ill-formed bytes (an
//! overlong form of a space among them) are not white space and are kept.
std::string_view trim_white_space(std::string_view text);

//! `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either end;
//! every other byte, U+00A0 and U+3000 among them, is kept.
std::string_view trim_ascii_space(std::string_view text);

//! The words of a line that the kernel or a tool writes, separated by
//! spaces, with white space at either end left out (views into `text`).
std::vector<std::string_view> words_of(std::string_view text);

//! The first `count` characters of the text that are not control characters
//! (U+0000 to U+001F, U+007F to U+009F), which are skipped and not counted.
std::string printable_prefix(std::string_view text, std::size_t count);

//! The text as a person reads it, without what a terminal would act on
//! instead of showing: escape sequences (CSI as ESC [ or U+009B, up to its
//! final byte; OSC, DCS and the other strings up to BEL or ESC \, or to the
//! end; any other ESC with its intermediate and final bytes) and the
//! remaining control characters, line feeds and tabs excepted. Ill-formed
//! bytes are kept as they are.
std::string without_terminal_controls(std::string_view text);

//! The first `limit` bytes of the text, one output byte each: ASCII digits
//! kept, ASCII letters in lower case, every other byte (each byte of a
//! multi-byte character, and of one cut in two) "-". Runs of "-" are kept.
std::string slug_prefix(std::string_view text, std::size_t limit);

//! The word unchanged when it is non-empty and made of ASCII letters, digits
//! and "-_./=:,+@%"; else in single quotes, a quote written '\''.
std::string shell_quote(std::string_view word);
//! The word in single quotes for a POSIX shell, a quote written '\''.
std::string single_quote(std::string_view word);

}  // namespace zintu::os
