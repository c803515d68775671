// A one-line picture of a tree, so a test compares whole trees as one value:
//   element   name(items...)      top node "#top", a declaration "?name"
//   attribute @name=value         "@name" when it has no value
//   text      'text'
//   clear     {open|value|close}
// Items are separated by one space, in document order.
#pragma once

#include <string>

#include "xml/xml.h"

namespace quorv::testing {

inline std::string describe(const XmlNode& node) {
  if (node.is_empty()) return "<empty>";
  std::string s = node.is_declaration() ? "?" : "";
  s += node.get_name() ? node.get_name() : "#top";
  s += '(';
  for (int i = 0; i < node.item_count(); ++i) {
    if (i > 0) s += ' ';
    XmlItem item = node.item_at(i);
    switch (item.eKind) {
      case kXmlItemChild: s += describe(item.node); break;
      case kXmlItemAttribute:
        s += '@';
        s += item.attr.lpszName;
        if (item.attr.lpszValue) s += std::string("=") + item.attr.lpszValue;
        break;
      case kXmlItemText: s += std::string("'") + item.lpszText + "'"; break;
      case kXmlItemClear:
        s += std::string("{") + item.clear.lpszOpen + "|" + item.clear.lpszValue + "|" + item.clear.lpszClose + "}";
        break;
      default: s += "<none>"; break;
    }
  }
  s += ')';
  return s;
}

}  // namespace quorv::testing
