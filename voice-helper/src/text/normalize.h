#pragma once
// Canonical composition (NFC), for comparing texts that are canonically
// equivalent as equal. Any thread.

#include <string>
#include <string_view>

namespace zintu::voice::text {

//! `utf8` in NFC; ill-formed bytes become U+FFFD.
std::string nfc(std::string_view utf8);
//! Negative, zero or positive as `a` sorts before, with or after `b` by the
//! Unicode scalar values of their NFC forms.
int compare_nfc(std::string_view a, std::string_view b);

}  // namespace zintu::voice::text
