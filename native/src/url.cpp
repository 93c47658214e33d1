#include "taloma/rt/url.hpp"

namespace taloma::rt {

namespace {

constexpr size_t npos = std::string_view::npos;

// Where a URL in free text ends at the latest: none of these belongs to user information.
constexpr std::string_view kTextDelims = "/?#\"<> \t\r\n\f\v";

// The last "@" of the authority that begins at `start` and ends at the first of
// `delims`; npos when it holds none.
size_t userinfo_end(std::string_view s, size_t start, std::string_view delims) {
    size_t end = s.find_first_of(delims, start);
    std::string_view authority = s.substr(start, end == npos ? npos : end - start);
    size_t at = authority.rfind('@');
    return at == npos ? npos : start + at;
}

// Where a URL setting's authority begins: after its scheme's "://", else at the start.
size_t authority_start(std::string_view url) {
    size_t scheme = url.find("://");
    return scheme != npos && url.find_first_of("/?#") == scheme + 1 ? scheme + 3 : 0;
}

std::string cut(std::string_view s, size_t start, size_t at) {
    if (at == npos) return std::string(s);
    return std::string(s.substr(0, start)) + std::string(s.substr(at + 1));
}

}  // namespace

std::string url_host(std::string_view host) {
    size_t at = host.rfind('@');
    size_t begin = at == npos ? 0 : at + 1;
    std::string_view name = host.substr(begin);
    if (name.find(':') == npos || name.front() == '[') return std::string(host);
    return std::string(host.substr(0, begin)) + "[" + std::string(name) + "]";
}

std::string without_userinfo(std::string_view url, std::string_view delims) {
    size_t scheme = url.find("://");
    if (scheme == npos) return std::string(url);
    return cut(url, scheme + 3, userinfo_end(url, scheme + 3, delims));
}

nb::object without_userinfo(nb::handle url, const char *delims) {
    nb::object raw = nb::steal(PyUnicode_AsEncodedString(url.ptr(), "utf-8", "surrogatepass"));
    if (!raw.is_valid()) throw nb::python_error();
    std::string_view s(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    std::string out = without_userinfo(s, delims);
    if (out.size() == s.size()) return nb::borrow(url);
    PyObject *r = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

std::string loggable_url(std::string_view url) {
    size_t start = authority_start(url);
    return redacted(cut(url, start, userinfo_end(url, start, "/?#")));
}

std::string url_secret(std::string_view url) {
    size_t start = authority_start(url);
    size_t at = userinfo_end(url, start, "/?#");
    if (at == npos) return {};
    std::string_view info = url.substr(start, at - start);
    size_t colon = info.find(':');
    return std::string(colon == npos ? info : info.substr(colon + 1));
}

std::string redacted(std::string text, std::initializer_list<std::string_view> secrets) {
    for (size_t scheme = text.find("://"); scheme != npos; scheme = text.find("://", scheme + 3)) {
        size_t start = scheme + 3;
        size_t at = userinfo_end(text, start, kTextDelims);
        if (at != npos) text.erase(start, at + 1 - start);
    }
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        for (size_t at = text.find(secret); at != npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace taloma::rt
