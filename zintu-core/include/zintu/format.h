#pragma once
// fmt's formatting engine as the fmt library compiles it. fmt writes through a
// buffer with detail::vformat_to<char>, which fmt::format reaches inside the
// library but formatting into a buffer of the caller (fmt::format_to, a
// formatter built on another, spdlog's loggers) instantiates in the calling
// file: about 300 kB of code for each file that does, compiled again and again.
// The library has this instantiation; declaring it here makes those callers
// call it (fmt 10 declares it itself). Include this instead of <fmt/format.h>
// where that happens.

#include <fmt/format.h>

#if !defined(FMT_HEADER_ONLY) && FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
