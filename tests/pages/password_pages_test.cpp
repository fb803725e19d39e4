// The password prompt's form, scripts and prompt literal.
#include <string>

#include "pages/tag_table.h"
#include "tests/pages/handler_harness.h"

namespace pages_test {
namespace {

// Form text a prompting PasswordFormHandler emits; the table widths carry "%%" because the emit
// output is read as a format, and FormTableWidthsReachTheBrowserAsPercentages checks that
// rendering turns them into single percent signs.
const char kForm[] =
    "<form name=\"PasswordForm\" METHOD=\"POST\">\n"
    "<input type=\"hidden\" name=\"Password\" value=\"JAVA-FILLIN\">\n"
    "<script LANGUAGE=\"JavaScript\">\n"
    "        document.write('  <p>Remote Diagnostics requires a Password.&nbsp; ');\n"
    "        document.write('  Please enter the password and press Continue.</p>');\n"
    "        document.write('  <p>The Password used here is the same password used to access "
    "F10 System Setup during boot.&nbsp;');\n"
    "        document.write('  Passwords are from 1 to 8 characters in length and should "
    "contain only alphanumerics (A-Z and 0-9).</p>');\n"
    "</script>\n"
    "\n"
    "<table border=\"0\" width=\"100%%\" cellpadding=\"2\">\n"
    "<tr>\n"
    "  <td width=\"20%%\">Password:</td>\n"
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
    "<input type=\"submit\" value=\"Continue\" onclick=\"return PasswordSubmit();\">\n"
    "\n"
    "<input type=\"button\" value=\"Cancel\" onclick=\"return PasswordCancel();\">\n"
    "</p>\n"
    "</form>\n";

// Submit script body: each element named Password gets the PasswordBox control's EncryptedText, an
// empty Text raises an alert and returns false to stop the post, and otherwise the form's action
// is set to the inspect address before returning true.
const char kSubmit[] =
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
    "        alert(\"Password cannot be blank!\");\n"
    "        return false;\n"
    "    }\n"
    "\n"
    "}\n"
    "document.PasswordForm.action = '/QDX?LC&LANG=&OPTION=INSPECT';\n"
    "return true;\n";

// Cancel script body: clears the form's action, keeps the current address up to its first "QDX",
// navigates there and returns false so the form is not posted.
const char kCancel[] =
    "document.PasswordForm.action = '';\n"
    "myURL = new String(document.location.href);\n"
    "var b = myURL.indexOf(\"QDX\");\n"
    "myNewURL = myURL.substring(0,b);\n"
    "window.navigate(myNewURL);\n"
    "return false;\n";

class PasswordPagesTest : public PageTest {};

TEST_F(PasswordPagesTest, PromptingNeedsBothTheLcMarkerAndThePrompt) {
  struct Case {
    bool lcMarker, prompt, blankTags;
    bool prompting;
  };
  // Only the rows with both lcMarker and prompt set expect prompting; the last row shows that
  // blankTags does not silence a prompt, while every other row expects a single space from the
  // three text handlers and '0' from PasswordExistsHandler.
  const Case cases[] = {
      {false, false, false, false}, {true, false, false, false}, {false, true, false, false},
      {true, true, false, true},    {true, true, true, true},
  };
  for (const Case& c : cases) {
    // Clears the previous row's flags so each row starts from the same state.
    ResetState();
    state::requestState.lcMarker = c.lcMarker;
    state::requestState.passwordPromptNeeded = c.prompt;
    state::requestState.blankTags = c.blankTags;
    // The label holds only the first two flags, so the two prompting rows both print "11" on
    // failure.
    const std::string label = std::to_string(c.lcMarker) + std::to_string(c.prompt);
    EXPECT_EQ(EmitOf(pages::PasswordFormHandler), c.prompting ? kForm : " ") << label;
    EXPECT_EQ(EmitOf(pages::PasswordSubmitHandler), c.prompting ? kSubmit : " ") << label;
    EXPECT_EQ(EmitOf(pages::PasswordCancelHandler), c.prompting ? kCancel : " ") << label;
    EXPECT_EQ(EmitOf(pages::PasswordExistsHandler), c.prompting ? "'1'" : "'0'") << label;
  }
}

TEST_F(PasswordPagesTest, FormTableWidthsReachTheBrowserAsPercentages) {
  state::requestState.lcMarker = true;
  state::requestState.passwordPromptNeeded = true;
  // Runs in the fixture's fresh state with only the two flags that enable prompting; Rendered
  // halves each "%%" as the format reading would.
  const std::string page = Rendered(EmitOf(pages::PasswordFormHandler));
  EXPECT_NE(page.find("<table border=\"0\" width=\"100%\" cellpadding=\"2\">"), std::string::npos);
  EXPECT_NE(page.find("<td width=\"20%\">Password:</td>"), std::string::npos);
}

}  // namespace
}  // namespace pages_test
