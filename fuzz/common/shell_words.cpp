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
        in_word = true;
        if (c == '\'') {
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

void require_quoted(const std::string &cmd, std::initializer_list<const char *> fixed)
{
    std::vector<Word> words;
    const char *fault = nullptr;
    std::string word;
    if (!split(cmd, &words)) {
        fault = "unterminated quote";
    } else {
        for (const Word &w : words) {
            bool ok = !w.unsafe && !w.plain_after_quote;
            if (ok && !w.prefix.empty()) {
                ok = false;
                for (const char *f : fixed)
                    ok = ok || w.prefix == f;
            }
            if (!ok) {
                fault = w.unsafe              ? "double quotes or a backslash escape"
                        : w.plain_after_quote ? "unquoted text after a quote"
                                              : "unquoted text that is not a fixed word";
                word = w.text;
                break;
            }
        }
    }
    if (!fault)
        return;
    fprintf(stderr, "shell command check failed: %s [%s] in: %s\n", fault, word.c_str(),
            cmd.c_str());
    abort();
}

} // namespace shell_words
