/* config_doc.h - the stand-in's device configuration tree.
 *
 * A root "tern" holding menus (elements with children) and properties
 * (elements with a text value). Editable properties carry a "type" of int,
 * ipa, txt, bol, sel (choices in "options", separated by '|') or ip6a, and
 * may carry a "descr"; properties without a known type are read-only. The
 * default tree has every type, read-only values, a menu of more than nine
 * sub-menus, one of more than a hundred properties and one whose path is
 * longer than a screen line. */
#pragma once

#include "clib/xmldoc.h"

#include <memory>
#include <string>

namespace serverapp {

struct DocFree {
    void operator()(XMLDOC *d) const { XMLDOC_Free(d); }
};
using DocPtr = std::unique_ptr<XMLDOC, DocFree>;

/* The default configuration tree. */
DocPtr default_config();
/* The tree from an XML file; none when it cannot be read (message in error). */
DocPtr load_config(const std::string &path, std::string *error);

enum class ChangeResult { applied, no_such_property, malformed };

/* A value change: menu_path is the property's parent path without the root,
 * "/extractor/core/setup/ethernet/"; parameters are "name=value". Only
 * existing properties (elements without children) change. */
ChangeResult apply_change(XMLDOC *doc, const std::string &menu_path, const std::string &parameters,
                          std::string *property_path);

} // namespace serverapp
