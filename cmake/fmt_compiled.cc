// fmt's own code, compiled once for every executable of the static build.
//
// Debian ships fmt as headers and a shared library, and no static archive. Used header-only,
// every file that formats gets its own copy of fmt's formatting code: GCC clones its internal
// functions (the floating-point printer, the big integers it uses) into each object, and the
// linker cannot merge local clones. Some hundred objects made 1.3 MB of the executable's code
// that way. Without FMT_HEADER_ONLY, the headers declare that code and this file defines it, as
// the shared library would.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;

template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template auto decimal_point_impl(locale_ref) -> wchar_t;

template void buffer<char>::append(const char*, const char*);
template void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                         locale_ref);

}  // namespace detail
FMT_END_NAMESPACE
