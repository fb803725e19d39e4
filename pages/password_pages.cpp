// The password prompt's pieces: the form with the password-entry control, the bodies of its
// submit and cancel scripts, and the literal that tells the page whether it prompts.
#include <cstring>
#include <string>

#include "pages/markup.h"
#include "pages/tag_table.h"
#include "state/request_state.h"
#include "state/string_ids.h"
#include "state/strings.h"

namespace pages {

namespace {

// Both flags must hold: a prompt is needed and the request carries the LC marker. Otherwise the
// form, submit and cancel handlers emit only a blank.
bool Prompting() {
  return state::requestState.passwordPromptNeeded && state::requestState.lcMarker;
}

}  // namespace

int PasswordFormHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  if (!Prompting()) return EmitText(context, emit, kBlank);
  // The hidden Password field starts with a placeholder value. The submit script replaces it with
  // the password control's encrypted text before the form posts.
  std::string text =
      "<form name=\"PasswordForm\" METHOD=\"POST\">\n"
      "<input type=\"hidden\" name=\"Password\" value=\"JAVA-FILLIN\">\n"
      "<script LANGUAGE=\"JavaScript\">\n"
      "        document.write('  <p>";
  // These strings stand inside single-quoted document.write literals, so their quotes and line
  // breaks must be escaped as well as their "%".
  AppendPageStringForScript(text, state::kStringPasswordNeeded);
  text += "&nbsp; ');\n        document.write('  ";
  AppendPageStringForScript(text, state::kStringEnterPassword);
  text += "</p>');\n        document.write('  <p>";
  AppendPageStringForScript(text, state::kStringPasswordIsSetupPassword);
  text += "&nbsp;');\n        document.write('  ";
  AppendPageStringForScript(text, state::kStringPasswordRules);
  // The "%%" in these fixed pieces is written already doubled, because the whole text goes through
  // the emit function as a format.
  text +=
      "</p>');\n"
      "</script>\n"
      "\n"
      "<table border=\"0\" width=\"100%%\" cellpadding=\"2\">\n"
      "<tr>\n"
      "  <td width=\"20%%\">";
  AppendPageString(text, state::kStringPasswordLabel);
  text +=
      "</td>\n"
      "  <td width=\"80%%\">\n"
      "  <object codebase=\"QDX/RuvAdo.cab\" id=\"PasswordBox\"\n"
      "  classid=\"clsid:5A0C3E71-2B94-4D6F-9E12-7C3B8A4D0F65\" width=\"197\" height=\"22\">\n"
      "  </object>\n"
      "  </td>\n"
      "</tr>\n"
      "\n"
      "<script LANGUAGE=\"JavaScript\">\n"
      "</script>\n"
      "</table>\n"
      "<p>\n"
      "<input type=\"submit\" value=\"";
  // Button captions go into double-quoted value attributes, so their quotes become character
  // references.
  AppendPageStringForAttribute(text, state::kStringContinue);
  text +=
      "\" onclick=\"return PasswordSubmit();\">\n"
      "\n"
      "<input type=\"button\" value=\"";
  AppendPageStringForAttribute(text, state::kStringCancel);
  text +=
      "\" onclick=\"return PasswordCancel();\">\n"
      "</p>\n"
      "</form>\n";
  return EmitText(context, emit, text);
}

int PasswordSubmitHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  if (!Prompting()) return EmitText(context, emit, kBlank);
  // The script copies PasswordBox.EncryptedText into the element named Password. While the box's
  // Text is empty it shows an alert and returns false. Otherwise it points the form at the LC
  // inspect request and returns true so the post goes ahead.
  std::string text =
      "var i\n"
      "for(i = 0;\n"
      "        i < document.PasswordForm.elements.length;\n"
      "        i++)\n"
      "{\n"
      "    if(document.PasswordForm.elements[i].name == \"Password\")\n"
      "    {\n"
      "        document.PasswordForm.elements[i].value = "
      "document.PasswordForm.PasswordBox.EncryptedText;\n"
      "    }\n"
      "\n"
      "    if (document.PasswordForm.PasswordBox.Text == '')\n"
      "    {\n"
      "        alert(\"";
  AppendPageStringForScript(text, state::kStringPasswordBlank);
  text +=
      "\");\n"
      "        return false;\n"
      "    }\n"
      "\n"
      "}\n"
      "document.PasswordForm.action = '/QDX?LC&LANG=&OPTION=INSPECT';\n"
      "return true;\n";
  return EmitText(context, emit, text);
}

int PasswordCancelHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  if (!Prompting()) return EmitText(context, emit, kBlank);
  // The script clears the action, then navigates to the part of the current address before "QDX".
  // It returns false so the form is not posted.
  return EmitText(context, emit,
                  "document.PasswordForm.action = '';\n"
                  "myURL = new String(document.location.href);\n"
                  "var b = myURL.indexOf(\"QDX\");\n"
                  "myNewURL = myURL.substring(0,b);\n"
                  "window.navigate(myNewURL);\n"
                  "return false;\n");
}

int PasswordExistsHandler(std::uintptr_t context, platform::TagEmitFn emit) {
  // Emitted from the shared string buffer, like the localized texts.
  char* buffer = state::languageState.textBuffer;
  // Emits whether or not a prompt is needed, as the script literal '1' or '0'. strcpy overwrites
  // whatever the shared buffer held before.
  std::strcpy(buffer, Prompting() ? "'1'" : "'0'");
  return EmitText(context, emit, buffer);
}

}  // namespace pages
