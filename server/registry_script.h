#pragma once
#include <map>
#include <string>
#include <vector>

// The registration script carried as resource "REGISTRY": the key tree under
// HKEY_CLASSES_ROOT, stated once and read by both registration and removal.
//
// One key per line; a child is indented two blanks deeper than its parent:
//   <kind> <name> [= '<default value>']
//   val <name> = '<value>'          (a named string value of the key above)
// Kinds: forced  deleted with everything beneath it before it is written,
//                and so at removal;
//        plain   written at registration, deleted at removal;
//        keep    created when missing, never deleted.
// Names may be quoted like values; a quote inside quotes is doubled. %NAME%
// is replaced by a variable, %% by one %. Blank lines and lines starting
// with # are ignored.

enum class RegKeyKind { Plain, Forced, Keep };

struct RegNamedValue {
    std::string name;
    std::string data;
};

struct RegScriptKey {
    RegKeyKind kind = RegKeyKind::Plain;
    std::string name;
    bool hasDefault = false;
    std::string defaultValue;
    std::vector<RegNamedValue> values;
    std::vector<RegScriptKey> children;
};

using RegVariables = std::map<std::string, std::string>;

// On failure *error says which line and why, and *keys is left empty.
bool ParseRegistryScript(const std::string& text, const RegVariables& variables, std::vector<RegScriptKey>* keys,
                         std::string* error);
