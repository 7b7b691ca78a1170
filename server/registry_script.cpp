/*
 * Turns the text of a registration script into a tree of keys. ParseRegistryScript goes line by
 * line: LineParser splits a line into tokens and fills in its variables, the first token picks a
 * key kind or a value, and the indentation picks the parent from a stack of open keys. The tree is
 * built aside and moved to the caller only when the last line has passed, so a failure never hands
 * out half a tree.
 */
#include "server/registry_script.h"

#include <cstddef>
#include <utility>

namespace {
// The quoted flag tells a literal '=' in quotes from the bare separator, which have the same text.
struct Token {
    std::string text;
    bool quoted;
};

class LineParser {
public:
    // The line is owned, but the variables are only referenced and must outlive the parser.
    LineParser(std::string line, const RegVariables& variables) : m_line(std::move(line)), m_variables(variables) {}

    bool Tokenize(std::vector<Token>* tokens)
    {
        size_t i = 0;
        while (i < m_line.size()) {
            char c = m_line[i];
            if (c == ' ') {
                ++i;
            } else if (c == '=') {
                tokens->push_back({"=", false});
                ++i;
            } else if (c == '\'') {
                std::string text;
                ++i;
                for (;;) {
                    if (i >= m_line.size()) return Fail("unterminated quote");
                    if (m_line[i] == '\'') {
                        // Two quotes in a row stand for one and keep the string open: 'it''s'
                        // becomes it's.
                        if (i + 1 < m_line.size() && m_line[i + 1] == '\'') {
                            text += '\'';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    text += m_line[i++];
                }
                tokens->push_back({text, true});
            } else {
                // A bare word also ends at = or a quote, so name='x' splits into three tokens
                // without blanks.
                size_t start = i;
                while (i < m_line.size() && m_line[i] != ' ' && m_line[i] != '=' && m_line[i] != '\'') ++i;
                tokens->push_back({m_line.substr(start, i - start), false});
            }
        }
        return true;
    }

    // Replaces %NAME% and %% in one pass: 50%% becomes 50%. Inserted text is not scanned again, so
    // a percent sign in a variable's value stays as it is.
    bool Substitute(const std::string& in, std::string* out)
    {
        out->clear();
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] != '%') {
                *out += in[i];
                continue;
            }
            size_t end = in.find('%', i + 1);
            if (end == std::string::npos) return Fail("unpaired %");
            if (end == i + 1) {
                *out += '%';
            } else {
                auto found = m_variables.find(in.substr(i + 1, end - i - 1));
                if (found == m_variables.end()) return Fail("unknown variable " + in.substr(i, end - i + 1));
                *out += found->second;
            }
            // Continues behind the closing percent sign; otherwise it would be taken as the start
            // of another variable.
            i = end;
        }
        return true;
    }

    bool Fail(const std::string& why)
    {
        m_error = why;
        return false;
    }

    const std::string& Error() const { return m_error; }

private:
    const std::string m_line;
    const RegVariables& m_variables;
    std::string m_error;
};

bool KindFromWord(const std::string& word, RegKeyKind* kind)
{
    if (word == "plain") {
        *kind = RegKeyKind::Plain;
    } else if (word == "forced") {
        *kind = RegKeyKind::Forced;
    } else if (word == "keep") {
        *kind = RegKeyKind::Keep;
    } else {
        return false;
    }
    return true;
}
}  // namespace

bool ParseRegistryScript(const std::string& text, const RegVariables& variables, std::vector<RegScriptKey>* keys,
                         std::string* error)
{
    std::vector<RegScriptKey> roots;
    // Open keys by depth; an entry stays valid because siblings are appended
    // only after the stack has been cut back to their parent.
    std::vector<RegScriptKey*> open;
    size_t lineNumber = 0;
    size_t start = 0;
    // Each error exit goes through here, which puts the line number before the reason and leaves
    // the caller's keys empty.
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = "line " + std::to_string(lineNumber) + ": " + why;
        keys->clear();
        return false;
    };
    // The last line needs no line feed: end then becomes the text size, start goes one past it,
    // and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();

        size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos || line[indent] == '#') continue;
        if (line[indent] == '\t') return fail("tab in indentation");
        if (indent % 2 != 0) return fail("indentation is not a multiple of two blanks");
        // Root keys have depth 0; four blanks give depth 2.
        size_t depth = indent / 2;

        LineParser parser(line.substr(indent), variables);
        std::vector<Token> tokens;
        if (!parser.Tokenize(&tokens)) return fail(parser.Error());
        if (tokens.size() < 2 || tokens[0].quoted) return fail("expected a kind and a name");
        const std::string& word = tokens[0].text;
        bool isValue = word == "val";
        RegKeyKind kind = RegKeyKind::Plain;
        if (!isValue && !KindFromWord(word, &kind)) return fail("unknown kind '" + word + "'");
        // A quoted '=' is accepted as a name, a bare one means the name was left out.
        if (!tokens[1].quoted && tokens[1].text == "=") return fail("missing name");

        std::string name;
        if (!parser.Substitute(tokens[1].text, &name)) return fail(parser.Error());
        if (name.empty()) return fail("empty name");
        // The registry would read a backslash as a path and create nested keys, which removal
        // could not undo one by one.
        if (!isValue && name.find('\\') != std::string::npos) return fail("backslash in key name");

        bool hasData = false;
        std::string data;
        if (tokens.size() > 2) {
            // Beyond the name only the exact form = '<value>' is allowed, so a line has two or
            // four tokens.
            if (tokens.size() != 4 || tokens[2].quoted || tokens[2].text != "=" || !tokens[3].quoted) {
                return fail("expected = '<value>' after the name");
            }
            if (!parser.Substitute(tokens[3].text, &data)) return fail(parser.Error());
            hasData = true;
        }

        // With a root and its child open the size is 2: depth 2 adds a grandchild, depth 1 a
        // sibling of the child, and depth 3 is refused. Values are not put on the stack, so
        // nothing can be indented below one.
        if (depth > open.size()) return fail("indented deeper than a child of the key above");
        open.resize(depth);
        if (isValue) {
            if (depth == 0) return fail("value outside a key");
            if (!hasData) return fail("value without data");
            open.back()->values.push_back({name, data});
            continue;
        }
        std::vector<RegScriptKey>& siblings = depth == 0 ? roots : open.back()->children;
        RegScriptKey key;
        key.kind = kind;
        key.name = name;
        key.hasDefault = hasData;
        key.defaultValue = data;
        // Appending may move the siblings in memory; the stack holds no pointer to them by now,
        // and the new key's address is taken only afterwards.
        siblings.push_back(std::move(key));
        open.push_back(&siblings.back());
    }
    *keys = std::move(roots);
    return true;
}
