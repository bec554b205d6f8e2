// output.h: the names of identifiers and the printing of bindings, in the
// forms of the output options (-O n q v s, --json).
#ifndef VESK_TOOL_OUTPUT_H
#define VESK_TOOL_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "veskmon.h"

namespace vesk_tool {

// Format: the output options.
struct Format {
  bool numeric = false;     // -On: identifiers in dotted decimal, with a leading dot
  bool quick = false;       // -Oq: no "=" and no type
  bool value_only = false;  // -Ov: the value alone
  bool json = false;        // --json
};
extern Format g_format;

// parse_output_letters reads the letters of -O (n q v s); false for another.
bool parse_output_letters(const char *letters);

// --- Names ---

// NamedObject: one object of the name table.
struct NamedObject {
  const char *name;
  const uint32_t *arcs;
  int32_t length;
};

// object_for is the name table's object whose identifier is the longest
// that begins oid, or null.
const NamedObject *object_for(const OID *oid);
// name_of renders oid as that object's name followed by the rest of its arcs
// ("sysDescr.0"), or in dotted decimal; with -On always in dotted decimal
// with a leading dot.
std::string name_of(const OID *oid);
// resolve_subtree reads the root of a walk: a group of the tree ("system",
// "ip", "iso"), an object name with or without arcs after it, or a dotted
// identifier of one arc or more with an optional leading dot. Null when the
// text is none of these; errno ENOENT for an unknown name.
OID *resolve_subtree(const char *text);

// --- Values ---

const char *syntax_name(int type);
std::string value_of(const ObjectSyntax *v);

// print_binding prints one binding in the chosen form; with --json it adds
// one element to the document that end_bindings closes.
void print_binding(const OID *oid, const ObjectSyntax *value);
// end_bindings closes the JSON document (an array, "[]" for none) once at
// least begin_bindings was called; nothing in the other forms.
void begin_bindings();
void end_bindings();

// json_string quotes text as a JSON string.
std::string json_string(const std::string &text);
// json_binding is one binding as a JSON object: name, oid, type, value.
std::string json_binding(const OID *oid, const ObjectSyntax *value);

}  // namespace vesk_tool

#endif  // VESK_TOOL_OUTPUT_H
