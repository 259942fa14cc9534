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
            bool ok;
            if (w.unsafe) {
                ok = false;
            } else if (!w.quoted) {
                ok = false;
                for (const char *f : fixed)
                    ok = ok || w.text == f;
            } else {
                ok = !w.plain;
            }
            if (!ok) {
                fault = w.quoted ? "a word partly outside single quotes"
                                 : "an unquoted word that is not a fixed word";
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
