// Lexical path cleaning and joining, as for slash-separated paths, and a path quoted for a shell. Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The shortest lexically equal path: runs of "/" fold, "." goes, "x/.." goes, "/.." becomes "/".
// Leading ".." of a relative path stay. An empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; only empty elements give "".
std::string joinPath(std::initializer_list<std::string_view> elements);

// The directory that holds `path`, as written: "." where it names none, "/" for a name in
// the root ("/a/b" gives "/a", "b" gives ".").
std::string directoryOf(std::string_view path);

// The last element of `path` as written, a view into it: what follows its last "/" ("/a/b"
// gives "b", "b" gives "b", "a/" gives "").
std::string_view baseName(std::string_view path);

// The program `name` of the directory `dir` as a path that a run starts as it is: joined, and
// with "./" before a result without "/", which a run would look up on PATH instead.
std::string programPath(std::string_view dir, std::string_view name);

// `path` as one word for a POSIX shell, in single quotes where it needs any ("'/a b/c'"), for
// commands the log shows a user to paste.
std::string shellQuote(std::string_view path);

// The extension of the path's last name with its dot (".webm" for "/t/a.b/x.webm"); "" where
// that name has none.
std::string extensionOf(std::string_view path);

}  // namespace base
