// URL texts: a host as a URL holds it, and credentials kept out of log lines, printed
// lines and error texts. Requests still go to the URLs as given.
//
// Where user information ends is read from the raw text, not as a parser reads it: a
// password holding a raw "#", "/", "?" or "@" makes a parser take its rest for the port,
// path or host, while the text still shows all of it. A parser's authority is trusted
// only when it reads as a plain host and port; else the user information runs to the
// last "@" of the URL (before any URL nested in it). User information that reads as a
// plain host and port up to a raw "/", "?" or "#" ("u:1234/x@h", "tok/en@h") cannot be
// told from a path holding an "@"; only percent-encoding keeps it out.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

// `host` as a URL's authority holds it: an IPv6 literal in brackets, or its colons
// would read as the port's. User information before an "@" stays outside them.
std::string url_host(std::string_view host);

// `url` without the user information of its authority ("http://u:p@h/x" reads
// "http://h/x"), the "@" ending it included. A text without "://" stays as it is.
std::string without_userinfo(std::string_view url);
// The same for a Python text (any text, lone surrogates included); the text itself
// when it holds no user information.
nb::object without_userinfo(nb::handle url);

// A URL setting for a log line or an error text: without its user information and with
// every URL inside it (a query's, say) redacted. A text without a scheme is read as a
// bare authority ("u:p@host:8000", as Triton's url), whose user information goes too;
// one starting with "/" is a path and holds none.
std::string loggable_url(std::string_view url);

// What of a URL setting's user information is secret: its password, or all of it when
// it holds none (a token); empty without user information. Read as loggable_url reads.
std::string url_secret(std::string_view url);

// `text` (a failure's, a peer's reply) with every "scheme://" URL in it stripped of its
// user information, then every occurrence of each non-empty secret replaced by "***":
// as given, percent-decoded and percent-encoded, since a peer may quote it either way,
// and, for a secret holding a raw "#", "/" or "?", each piece between those and "@",
// which a parser's error quotes apart ("Invalid port: 'S3'" for "S3#CRET").
std::string redacted(std::string text, std::initializer_list<std::string_view> secrets = {});
std::string redacted(std::string text, const std::vector<std::string> &secrets);

}  // namespace taloma::rt
