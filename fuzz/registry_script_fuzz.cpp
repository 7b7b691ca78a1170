// The registration script parser on any text. A script it accepts, written
// back out, must parse to the same key tree; one it refuses leaves no keys
// and says why.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/registry_script.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "finding: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// The text becomes one quoted word with each quote and percent sign doubled, so that neither ends
// the word nor starts a variable when it is parsed again: it's 100% becomes 'it''s 100%%'.
std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "''";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out + "'";
}

const char* Word(RegKeyKind kind)
{
    switch (kind) {
    case RegKeyKind::Forced: return "forced";
    case RegKeyKind::Keep: return "keep";
    default: return "plain";
    }
}

// Walks the tree depth first. Nesting shows only in the indentation, two spaces a level: a key at
// depth 1 starts after two spaces, its values and child keys after four. A key's values come
// before its children.
void Write(const std::vector<RegScriptKey>& keys, size_t depth, std::string& out)
{
    for (const RegScriptKey& key : keys) {
        out += std::string(2 * depth, ' ') + Word(key.kind) + " " + Quoted(key.name);
        // An empty default is still written, as '', because Same tells it apart from no default at
        // all.
        if (key.hasDefault) out += " = " + Quoted(key.defaultValue);
        out += "\n";
        for (const RegNamedValue& value : key.values)
            out += std::string(2 * depth + 2, ' ') + "val " + Quoted(value.name) + " = " + Quoted(value.data) + "\n";
        Write(key.children, depth + 1, out);
    }
}

bool Same(const std::vector<RegScriptKey>& a, const std::vector<RegScriptKey>& b)
{
    // Order counts: siblings are compared by position, and equal sizes keep b[i] in range.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const RegScriptKey& x = a[i];
        const RegScriptKey& y = b[i];
        // The value counts must match here before the loop below may index y.values.
        if (x.kind != y.kind || x.name != y.name || x.hasDefault != y.hasDefault || x.defaultValue != y.defaultValue ||
            x.values.size() != y.values.size() || !Same(x.children, y.children))
            return false;
        for (size_t v = 0; v < x.values.size(); ++v)
            if (x.values[v].name != y.values[v].name || x.values[v].data != y.values[v].data) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // EMPTY and QUOTE bring in an empty value and one holding both characters that Quoted doubles.
    static const RegVariables kVariables = {
        {"MODULE", "C:\\Program Files\\Korvo\\KORVO_DLL.DLL"},
        {"CLSID", "{9134A311-8E15-4E32-9B15-C155371411A5}"},
        {"EMPTY", ""},
        {"QUOTE", "it's 100%"},
    };
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<RegScriptKey> keys;
    std::string error;
    if (!ParseRegistryScript(text, kVariables, &keys, &error)) {
        if (!keys.empty()) Finding("a refused script left keys", text);
        if (error.empty()) Finding("a refused script gave no reason", text);
        return 0;
    }
    // The new text may differ from the input in spacing or variables; only the two trees must
    // agree.
    std::string again;
    Write(keys, 0, again);
    std::vector<RegScriptKey> reread;
    if (!ParseRegistryScript(again, kVariables, &reread, &error)) Finding(("written back, refused: " + error).c_str(), again);
    if (!Same(keys, reread)) Finding("written back, a different tree", again);
    return 0;
}
