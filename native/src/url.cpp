#include "taloma/rt/url.hpp"

#include <algorithm>
#include <cctype>

namespace taloma::rt {

namespace {

constexpr size_t npos = std::string_view::npos;

// Where a URL in free text ends at the latest: none of these belongs to it.
constexpr std::string_view kTextStops = "\"<> \t\r\n\f\v";

// Whether `authority` reads as "host" or "host:port" with a valid host and a port of
// digits: then no "@" after it belongs to user information.
bool plain_authority(std::string_view authority) {
    std::string_view rest = authority;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == npos) return false;
        rest = authority.substr(close + 1);
    } else {
        size_t colon = authority.find(':');
        for (char c : authority.substr(0, colon))
            if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~%!$&'()*+,;=").find(c) == npos)
                return false;
        rest = colon == npos ? std::string_view() : authority.substr(colon);
    }
    if (rest.empty()) return true;
    std::string_view port = rest.substr(1);
    return rest.front() == ':' && !port.empty() &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The "@" ending the user information of the authority that begins at `start`; npos
// when there is none. The URL reaches to the first of `stops` or the next "://" (a URL
// nested in it). A parser's authority, up to the first "/", "?" or "#", is trusted when
// it holds no "@" and reads as a plain host and port; else the last "@" the URL reaches
// ends it, so a password holding a raw "#", "/", "?" or "@" goes whole.
size_t userinfo_end(std::string_view s, size_t start, std::string_view stops) {
    size_t end = std::min(s.find_first_of(stops, start), s.find("://", start));
    std::string_view url = s.substr(start, end == npos ? npos : end - start);
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (authority.find('@') == npos && plain_authority(authority)) return npos;
    size_t at = url.rfind('@');
    return at == npos ? npos : start + at;
}

// Where a URL setting's authority begins: after its scheme's "://", else at the start;
// npos for a path.
size_t authority_start(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme != npos && url.find_first_of("/?#") == scheme + 1) return scheme + 3;
    return url.starts_with('/') ? npos : 0;
}

size_t setting_userinfo_end(std::string_view url, size_t start) {
    return start == npos ? npos : userinfo_end(url, start, {});
}

std::string cut(std::string_view s, size_t start, size_t at) {
    if (at == npos) return std::string(s);
    return std::string(s.substr(0, start)) + std::string(s.substr(at + 1));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        int hi = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
        int lo = hi < 0 ? -1 : hex_value(s[i + 2]);
        if (lo < 0) {
            out += s[i];
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Every byte but the unreserved ones and `keep` as "%XX".
std::string percent_encoded(std::string_view s, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                     std::string_view("-._~").find(c) != npos || keep.find(c) != npos;
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

// The pieces of a secret holding a raw "#", "/" or "?": a parser reads them as a port,
// host, path, query or fragment and its errors quote them apart.
void add_pieces(std::vector<std::string> &forms, std::string_view secret) {
    if (secret.find_first_of("#/?") == npos) return;
    for (size_t begin = 0; begin <= secret.size();) {
        size_t end = std::min(secret.find_first_of("#/?@", begin), secret.size());
        forms.emplace_back(secret.substr(begin, end - begin));
        begin = end + 1;
    }
}

// The ways a secret may show: as given, decoded, encoded fully or as user information
// is (sub-delimiters kept), and in pieces; the longest first, so no form is cut by
// another.
std::vector<std::string> secret_forms(std::string_view secret) {
    std::string plain = percent_decoded(secret);
    std::vector<std::string> forms = {std::string(secret), plain, percent_encoded(plain, ""),
                                      percent_encoded(plain, "!$&'()*+,;=:")};
    add_pieces(forms, secret);
    add_pieces(forms, plain);
    std::sort(forms.begin(), forms.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return forms;
}

void replace_all(std::string &text, std::string_view secret) {
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
}

template <class Secrets>
std::string redact(std::string text, const Secrets &secrets) {
    for (size_t scheme = text.find("://"); scheme != npos; scheme = text.find("://", scheme + 3)) {
        size_t start = scheme + 3;
        size_t at = userinfo_end(text, start, kTextStops);
        if (at != npos) text.erase(start, at + 1 - start);
    }
    for (std::string_view secret : secrets)
        for (const std::string &form : secret_forms(secret)) replace_all(text, form);
    return text;
}

}  // namespace

std::string url_host(std::string_view host) {
    size_t at = host.rfind('@');
    size_t begin = at == npos ? 0 : at + 1;
    std::string_view name = host.substr(begin);
    if (name.find(':') == npos || name.front() == '[') return std::string(host);
    return std::string(host.substr(0, begin)) + "[" + std::string(name) + "]";
}

std::string without_userinfo(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == npos) return std::string(url);
    return cut(url, scheme + 3, userinfo_end(url, scheme + 3, {}));
}

nb::object without_userinfo(nb::handle url) {
    nb::object raw = nb::steal(PyUnicode_AsEncodedString(url.ptr(), "utf-8", "surrogatepass"));
    if (!raw.is_valid()) throw nb::python_error();
    std::string_view s(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    std::string out = without_userinfo(s);
    if (out.size() == s.size()) return nb::borrow(url);
    PyObject *r = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

std::string loggable_url(std::string_view url) {
    size_t start = authority_start(url);
    return redacted(cut(url, start, setting_userinfo_end(url, start)));
}

std::string url_secret(std::string_view url) {
    size_t start = authority_start(url);
    size_t at = setting_userinfo_end(url, start);
    if (at == npos) return {};
    std::string_view info = url.substr(start, at - start);
    size_t colon = info.find(':');
    return std::string(colon == npos ? info : info.substr(colon + 1));
}

std::string redacted(std::string text, std::initializer_list<std::string_view> secrets) {
    return redact(std::move(text), secrets);
}

std::string redacted(std::string text, const std::vector<std::string> &secrets) {
    return redact(std::move(text), secrets);
}

}  // namespace taloma::rt
