// A command line read as a POSIX shell reads its words, for checking that
// text from outside reaches the shell only single-quoted.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace shell_words
{

struct Word {
    std::string text;               // the word after quote removal
    bool quoted = false;            // some of it came from quotes or a backslash
    bool plain = false;             // some of it stood outside any quotes
    std::string prefix;             // the unquoted text before its first quote
    bool plain_after_quote = false; // unquoted text after a quoted run
    bool unsafe = false;            // a double quote or a backslash other than \' was used
};

// Splits at blanks outside quotes. False for an unterminated quote.
bool split(const std::string &cmd, std::vector<Word> *out);

// Aborts (with the command on stderr) unless every word is one of `fixed`
// written without quotes, or made of single-quoted runs and \' (the form
// korvex_shell_quote writes), after an unquoted prefix that is in `fixed`. Newlines, operators and
// expansions outside quotes fail the check, since no fixed word contains them.
void require_quoted(const std::string &cmd, std::initializer_list<const char *> fixed);
// The same check as a result: empty when cmd passes, else the reason.
std::string quoting_fault(const std::string &cmd, std::initializer_list<const char *> fixed);

// Aborts unless the check tells known good from known bad forms: a check
// that passes everything would let the fuzz targets pass unseen.
void self_check();

} // namespace shell_words
