// The device-selection rows (one checkbox per catalog device) and the Begin Testing script.
#include "diag/device_selection.h"

#include <cstring>

#include "diag/catalog.h"
#include "platform/escape.h"
#include "state/page_state.h"
#include "state/request_state.h"
#include "state/string_ids.h"
#include "state/strings.h"

namespace diag {

namespace {

// A localized string copied out of the shared string buffer before the next load reuses it.
std::string Text(unsigned id) {
  return std::string(state::PageString(id));
}

// The device's name as the confirmation lists it: backslashes become blanks (a drive letter's
// backslash would otherwise start an escape inside the script's string) and trailing white
// space goes.
std::string ListedName(const std::string& title) {
  std::string listed = title;
  for (char& c : listed) {
    if (c == '\\') c = ' ';
  }
  while (!listed.empty() &&
         (listed.back() == ' ' || (listed.back() >= '\t' && listed.back() <= '\r'))) {
    listed.pop_back();
  }
  return listed;
}

std::string Row(int number, const std::string& title, const std::string& description) {
  std::string row;
  row += "<TR>";
  row += "<TD ALIGN=LEFT>";
  row += "<FONT FACE=ARIAL SIZE=2>";
  row += "<INPUT TYPE=CHECKBOX NAME=";
  row += "D_" + std::to_string(number);
  row += ">";
  row += "<B>";
  row += platform::EscapeHtml(title);
  row += ":";
  row += "</B>";
  row += "&nbsp;";
  row += "&nbsp;";
  row += platform::EscapeHtml(description);
  row += "</FONT>";
  row += "</TD>";
  row += "</TR>";
  return row;
}

std::string DeviceBlock(int number, const std::string& title) {
  const std::string n = std::to_string(number);
  const bool slow =
      title.find("Drive") != std::string::npos || title.find("Memory") != std::string::npos;
  std::string block;
  block += "if(form.D_" + n + ".checked){\n";
  block += "msg += \"&d" + n + "\";\n";
  block += "TestMsg += \"";
  platform::AppendScriptString(block, ListedName(title));
  block += "\\n\";\n";
  block += "DeviceChecked = true;\n";
  block += std::string("AlertFlag += ") + (slow ? "1" : "0") + ";\n";
  block += "}\n";
  return block;
}

std::string Prologue() {
  std::string script;
  script += "\n";
  script += "var TestMsg = \"\";\n";
  script += state::requestState.lcMarker ? "var msg = \"?LC&LANG=&OPTION=TEST\";\n"
                                         : "var msg = \"?LANG=&OPTION=TEST\";\n";
  script += "var DeviceChecked=false;\n";
  script += "var AlertFlag=false;\n";
  return script;
}

std::string Epilogue() {
  std::string script;
  script += "msg += \"&end\"\n";
  script += "var cMsg;\n";
  script += "if(DeviceChecked == false)\n";
  script += "{ cMsg = \"" + Text(state::kStringNoDevicesSelected) + "\\n\\n\"\n";
  script += "  cMsg += \"" + Text(state::kStringCheckTheBoxes) + "\\n\"\n";
  script += "  cMsg += \"" + Text(state::kStringThenPressBeginTesting) + "\"\n";
  script += "  alert(cMsg)\n";
  script += "}\n";
  script += "else\n";
  script += "{ cMsg = \"" + Text(state::kStringDevicesSelected) + ":\\n\\n\"\n";
  script += "  cMsg += TestMsg;\n";
  script += "  if(AlertFlag)\n";
  script += "    cMsg += \"\\n\\n" + Text(state::kStringLongTestsWarning) + "\\n\";\n";
  script += "  cMsg += \"\\n\\n" + Text(state::kStringConfirmBeginTesting) + "\"\n";
  script += "  if(confirm(cMsg))\n";
  script += "     location=msg\n";
  script += "}\n";
  return script;
}

}  // namespace

std::size_t BuildDeviceSelection(TestCatalog& catalog, char* area, std::size_t areaSize) {
  std::string script = Prologue();
  std::string rows;

  std::string title, description, name;
  CatalogItemKind kind;
  int number = 0;
  for (bool more = catalog.first(&title, &description, &name, &kind); more;
       more = catalog.next(&title, &description, &name, &kind)) {
    if (kind != CatalogItemKind::device) continue;
    ++number;
    std::string row = Row(number, title, description);
    // Rows and their terminating zero must fit in the caller's area. A device whose row does
    // not fit is left out together with its script block (the script must not name a checkbox
    // the page lacks), and so are the devices after it, to keep the numbering of the request.
    if (areaSize == 0 || rows.size() + row.size() > areaSize - 1) break;
    rows += row;
    script += DeviceBlock(number, title);
  }

  script += Epilogue();
  state::beginTestingScript = std::move(script);

  if (area != nullptr && areaSize > 0) {
    std::memcpy(area, rows.data(), rows.size());
    area[rows.size()] = '\0';
  } else {
    rows.clear();
  }
  return rows.size();
}

}  // namespace diag
