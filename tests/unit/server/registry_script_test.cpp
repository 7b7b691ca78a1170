/*
 * Feeds small scripts, and the one at KORVO_RGS_PATH, to ParseRegistryScript and checks the key
 * tree or the error text that comes back. Scripts that must be accepted go through Parse, which
 * reports a parser error as a test failure and hands back the keys; Describe turns a tree into
 * indented text, so one string comparison covers kinds, names, defaults, values and nesting.
 * Scripts that must be rejected call the parser directly, because they need its error text. All of
 * them share kVariables, so expected texts contain its values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/registry_script.h"

namespace {

// MODULE holds backslashes, so substituted data is seen to keep them, although a backslash in a
// key name is an error.
const RegVariables kVariables = {{"CLSID", "{C}"}, {"LIBID", "{L}"}, {"MODULE", "C:\\dir\\KORVO_DLL.DLL"}};

std::vector<RegScriptKey> Parse(const std::string& text)
{
    std::vector<RegScriptKey> keys;
    std::string error;
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void. After
    // a failure the test goes on with whatever the parser left in keys.
    EXPECT_TRUE(ParseRegistryScript(text, kVariables, &keys, &error)) << error;
    return keys;
}

// A compact picture of a tree: one line per key or value, indented by depth.
void Describe(const std::vector<RegScriptKey>& keys, int depth, std::string* out)
{
    // Indexed by the number of key.kind, so the order must follow the enumeration: 0 plain, 1
    // forced, 2 keep.
    static const char* const kinds[] = {"plain", "forced", "keep"};
    for (const RegScriptKey& key : keys) {
        *out += std::string(depth * 2, ' ') + kinds[static_cast<int>(key.kind)] + " " + key.name;
        // The flag decides, not the text: an empty default prints "A = ", no default prints "A".
        if (key.hasDefault) *out += " = " + key.defaultValue;
        *out += "\n";
        for (const RegNamedValue& value : key.values) {
            *out += std::string(depth * 2 + 2, ' ') + "val " + value.name + " = " + value.data + "\n";
        }
        // Values come out before children, whatever their order in the script.
        Describe(key.children, depth + 1, out);
    }
}

std::string Describe(const std::vector<RegScriptKey>& keys)
{
    std::string out;
    Describe(keys, 0, &out);
    return out;
}

TEST(RegistryScript, ShippedScriptGivesTheClassTree)
{
    std::ifstream file(KORVO_RGS_PATH, std::ios::binary);
    ASSERT_TRUE(file) << KORVO_RGS_PATH;
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(Describe(Parse(text.str())),
              "plain KORVO_DLL.KORVODLL.1 = KORVODLL Class\n"
              "  plain CLSID = {C}\n"
              "plain KORVO_DLL.KORVODLL = KORVODLL Class\n"
              "  plain CLSID = {C}\n"
              "  plain CurVer = KORVO_DLL.KORVODLL.1\n"
              "keep CLSID\n"
              "  forced {C} = KORVODLL Class\n"
              "    plain ProgID = KORVO_DLL.KORVODLL.1\n"
              "    plain VersionIndependentProgID = KORVO_DLL.KORVODLL\n"
              "    forced Programmable\n"
              "    plain InprocServer32 = C:\\dir\\KORVO_DLL.DLL\n"
              "      val ThreadingModel = Both\n"
              "    plain TypeLib = {L}\n");
}

TEST(RegistryScript, NestingQuotingAndSubstitution)
{
    // CRLF and LF endings are mixed on purpose. Inside quotes '' stands for one quote and %% for
    // one percent sign, and G='x' needs no blanks around the equals sign.
    const std::string script =
        "# comment\r\n"
        "keep A\r\n"
        "  plain 'B C' = 'it''s 100%% %MODULE%'\r\n"
        "    forced D\r\n"
        "      val 'E F' = ''\r\n"
        "\r\n"
        "  plain G='x'\r\n"
        "plain H\n";
    EXPECT_EQ(Describe(Parse(script)),
              "keep A\n"
              "  plain B C = it's 100% C:\\dir\\KORVO_DLL.DLL\n"
              "    forced D\n"
              "      val E F = \n"
              "  plain G = x\n"
              "plain H\n");
}

TEST(RegistryScript, EmptyDefaultDiffersFromNone)
{
    std::vector<RegScriptKey> keys = Parse("plain A = ''\nplain B\n");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].hasDefault);
    EXPECT_FALSE(keys[1].hasDefault);
}

TEST(RegistryScript, RejectsMalformedLines)
{
    struct Case {
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        {"plain A\n    plain B\n", "line 2: indented deeper than a child of the key above"},
        {"plain A\n plain B\n", "line 2: indentation is not a multiple of two blanks"},
        {"plain A\n\tplain B\n", "line 2: tab in indentation"},
        {"branch A\n", "line 1: unknown kind 'branch'"},
        {"plain\n", "line 1: expected a kind and a name"},
        {"plain = 'x'\n", "line 1: missing name"},
        {"plain A = x\n", "line 1: expected = '<value>' after the name"},
        {"plain A 'x'\n", "line 1: expected = '<value>' after the name"},
        {"plain A = 'x\n", "line 1: unterminated quote"},
        {"plain A = '%NOPE%'\n", "line 1: unknown variable %NOPE%"},
        {"plain A = '50%'\n", "line 1: unpaired %"},
        {"plain A\\B\n", "line 1: backslash in key name"},
        {"plain ''\n", "line 1: empty name"},
        {"val A = 'x'\n", "line 1: value outside a key"},
        {"plain A\n  val B\n", "line 2: value without data"},
    };
    for (const Case& c : cases) {
        // Starts with one key, so the final check proves that a failed parse empties the output,
        // even when earlier lines were good.
        std::vector<RegScriptKey> keys = {RegScriptKey{}};
        std::string error;
        EXPECT_FALSE(ParseRegistryScript(c.script, kVariables, &keys, &error)) << c.script;
        EXPECT_EQ(error, c.error) << c.script;
        EXPECT_TRUE(keys.empty()) << c.script;
    }
}

TEST(RegistryScript, ValueBelongsToTheKeyAtItsParentDepth)
{
    // V is indented by two blanks, depth 1, so it belongs to A at depth 0 and not to C, the key
    // read last.
    std::vector<RegScriptKey> keys = Parse("plain A\n  plain B\n    plain C\n  val V = '1'\n");
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(keys[0].values.size(), 1u);
    EXPECT_EQ(keys[0].values[0].name, "V");
    EXPECT_TRUE(keys[0].children[0].values.empty());
    EXPECT_TRUE(keys[0].children[0].children[0].values.empty());
}

}  // namespace
