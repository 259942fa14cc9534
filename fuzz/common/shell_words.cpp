/*
 * Splits a command line into words and records how each was written, then judges the words by
 * those marks, because the text alone no longer shows what was quoted. The checker returns a
 * reason as a string; one wrapper turns that into an abort, and the self-test runs the same
 * checker over fixed samples.
 */
#include "shell_words.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace shell_words
{

bool split(const std::string &cmd, std::vector<Word> *out)
{
    out->clear();
    Word w;
    bool in_word = false;
    for (size_t i = 0; i < cmd.size(); i++) {
        char c = cmd[i];
        if (c == ' ' || c == '\t') {
            if (in_word)
                out->push_back(w);
            w = Word();
            in_word = false;
            continue;
        }
        // Set before the character is examined, so that '' still yields a word, an empty one.
        in_word = true;
        if (c == '\'') {
            // A backslash means nothing inside single quotes, so the next quote always ends the
            // run. 'it'\''s' is therefore read as three joined pieces giving it's.
            size_t end = cmd.find('\'', i + 1);
            if (end == std::string::npos)
                return false;
            w.text.append(cmd, i + 1, end - i - 1);
            w.quoted = true;
            i = end;
        } else if (c == '\\') {
            if (i + 1 >= cmd.size())
                return false;
            w.quoted = true;
            if (cmd[i + 1] != '\'')
                w.unsafe = true;
            w.text += cmd[++i];
        } else if (c == '"') {
            // Expansions stay live inside double quotes: never ours.
            w.unsafe = true;
            w.quoted = true;
            size_t end = cmd.find('"', i + 1);
            if (end == std::string::npos)
                return false;
            w.text.append(cmd, i + 1, end - i - 1);
            i = end;
        } else {
            // key='x;y' leaves the prefix "key=", while 'a';id marks the word at the semicolon.
            if (w.quoted)
                w.plain_after_quote = true;
            else
                w.prefix += c;
            w.plain = true;
            w.text += c;
        }
    }
    if (in_word)
        out->push_back(w);
    return true;
}

std::string quoting_fault(const std::string &cmd, std::initializer_list<const char *> fixed)
{
    std::vector<Word> words;
    if (!split(cmd, &words))
        return "unterminated quote";
    for (const Word &w : words) {
        bool ok = !w.unsafe && !w.plain_after_quote;
        // The whole prefix must equal a fixed word, so key=x fails against "key=". A newline does
        // not split words here: "run\nid" stays one word and matches nothing. An empty prefix
        // passes, as the word then began with a quote.
        if (ok && !w.prefix.empty()) {
            ok = false;
            for (const char *f : fixed)
                ok = ok || w.prefix == f;
        }
        if (!ok) {
            const char *fault = w.unsafe              ? "double quotes or a backslash escape"
                                : w.plain_after_quote ? "unquoted text after a quote"
                                                      : "unquoted text that is not a fixed word";
            return std::string(fault) + " [" + w.text + "]";
        }
    }
    return std::string();
}

void require_quoted(const std::string &cmd, std::initializer_list<const char *> fixed)
{
    std::string fault = quoting_fault(cmd, fixed);
    if (fault.empty())
        return;
    fprintf(stderr, "shell command check failed: %s in: %s\n", fault.c_str(), cmd.c_str());
    abort();
}

void self_check()
{
    const std::initializer_list<const char *> fixed = {"run", "key="};
    const char *good[] = {"run 'a b'", "run 'it'\\''s'", "run key='x;y'", "run ''", "run"};
    // Between them these reach each of the reasons, including the unterminated quote that split
    // itself refuses.
    const char *bad[] = {"run a",     "run 'a'b",      "run 'a';id", "run $(id)",
                         "run \"x\"", "run \\x",       "run 'a",     "run\nid",
                         "run key=x", "run other='x'", "run 'a'|id", "run `id`"};
    for (const char *c : good)
        if (!quoting_fault(c, fixed).empty()) {
            fprintf(stderr, "shell check self-test: refused %s\n", c);
            abort();
        }
    for (const char *c : bad)
        if (quoting_fault(c, fixed).empty()) {
            fprintf(stderr, "shell check self-test: passed %s\n", c);
            abort();
        }
}

} // namespace shell_words
