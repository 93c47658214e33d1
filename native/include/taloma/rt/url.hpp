// URL texts: a host as a URL holds it, and credentials kept out of log lines, printed
// lines and error texts. Requests still go to the URLs as given.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

// `host` as a URL's authority holds it: an IPv6 literal in brackets, or its colons
// would read as the port's. User information before an "@" stays outside them.
std::string url_host(std::string_view host);

// `url` without the user information of its authority ("http://u:p@h/x" reads
// "http://h/x"): everything from "://" to the last "@" before the first of `delims`
// goes, with that "@". A text without "://" stays as it is.
std::string without_userinfo(std::string_view url, std::string_view delims = "/?#");
// The same for a Python text (any text, lone surrogates included); the text itself
// when it holds no user information.
nb::object without_userinfo(nb::handle url, const char *delims = "/?#");

// A URL setting for a log line or an error text: without its user information and with
// every URL inside it (a query's, say) redacted. A text without a scheme is read as a
// bare authority ("u:p@host:8000", as Triton's url), whose user information goes too.
std::string loggable_url(std::string_view url);

// What of a URL setting's user information is secret: its password, or all of it when
// it holds none (a token); empty without user information. Read as loggable_url reads.
std::string url_secret(std::string_view url);

// `text` (a failure's, say) with every "scheme://" URL in it stripped of its user
// information, then every occurrence of each non-empty secret replaced by "***".
std::string redacted(std::string text, std::initializer_list<std::string_view> secrets = {});

}  // namespace taloma::rt
