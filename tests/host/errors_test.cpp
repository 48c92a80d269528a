// zend_error: message format, where it is shown, which types end the
// script; script error handlers; the returning switch; bailout points.
#include <gtest/gtest.h>

#include "tests/host/host_test.h"

namespace {

TEST(Errors, ShownAsTheCommandLineShowsThemAndFatalTypesEndTheScript) {
  struct Case {
    int type;
    const char *label;
    bool ends;
  } cases[] = {
      {E_ERROR, "Fatal error", true},          {E_CORE_ERROR, "Fatal error", true},
      {E_COMPILE_ERROR, "Fatal error", true},  {E_USER_ERROR, "Fatal error", true},
      {E_WARNING, "Warning", false},           {E_CORE_WARNING, "Warning", false},
      {E_COMPILE_WARNING, "Warning", false},   {E_USER_WARNING, "Warning", false},
      {E_NOTICE, "Notice", false},             {E_USER_NOTICE, "Notice", false},
      {E_PARSE, "Parse error", false},
  };
  for (const Case &c : cases) {
    void ***tsrm_ls = begin_request();
    // A script running at line 7 of its file.
    zend_op op;
    memset(&op, 0, sizeof op);
    op.lineno = 7;
    zend_op *current = &op;
    zend_op_array script;
    memset(&script, 0, sizeof script);
    script.filename = const_cast<char *>("/srv/page.php");
    EG(active_op_array) = &script;
    EG(opline_ptr) = &current;
    bool after = false;
    int bailed = host_protect(
        [&] {
          zend_error(c.type, "%s %d", "text", 42);
          after = true;
        },
        tsrm_ls);
    EXPECT_EQ(bailed, c.ends) << c.type;
    EXPECT_EQ(after, !c.ends) << c.type;
    bool core = c.type == E_CORE_ERROR || c.type == E_CORE_WARNING;
    std::string where = core ? "Unknown on line 0" : "/srv/page.php on line 7";
    EXPECT_EQ(host_take_output(tsrm_ls), std::string("\n").append(c.label) + ": text 42 in " + where + "\n");
    ASSERT_EQ(host_errors(tsrm_ls).size(), 1u);
    EXPECT_EQ(host_errors(tsrm_ls)[0].message, "text 42");
    EXPECT_EQ(host_errors(tsrm_ls)[0].line, core ? 0u : 7u);
    EXPECT_EQ(host_request_status(tsrm_ls), c.ends ? host_request_error : host_request_ok);
    HostRequestEnd end = host_request_end(tsrm_ls);
    EXPECT_EQ(end.error_type, c.ends ? c.type : 0);
  }
}

TEST(Errors, MessagesOfAnyLengthWithoutAScriptAreInUnknown) {
  void ***tsrm_ls = begin_request();
  std::string long_text(5000, 'x');
  zend_error(E_WARNING, "%s", long_text.c_str());
  EXPECT_EQ(host_take_output(tsrm_ls), "\nWarning: " + long_text + " in Unknown on line 0\n");
  host_request_end(tsrm_ls);
}

TEST(Errors, SilencedErrorsAreRecordedButNotShownAndFatalOnesStillEnd) {
  void ***tsrm_ls = begin_request();
  EG(error_reporting) = 0;
  zend_error(E_WARNING, "quiet");
  EXPECT_EQ(host_protect([] { zend_error(E_ERROR, "quiet fatal"); }, tsrm_ls), 1);
  EXPECT_EQ(host_take_output(tsrm_ls), "");
  EXPECT_EQ(host_errors(tsrm_ls).size(), 2u);
  EXPECT_EQ(host_request_end(tsrm_ls).status, host_request_error);
}

TEST(Errors, ScriptHandlerTakesUserErrorsAndZendErrorReturns) {
  void ***tsrm_ls = begin_request();
  std::vector<int> handled;
  host_set_user_error_handler(
      [](int type, const char *, void *context) {
        static_cast<std::vector<int> *>(context)->push_back(type);
      },
      &handled, tsrm_ls);
  bool after = false;
  EXPECT_EQ(host_protect(
                [&] {
                  zend_error(E_USER_ERROR, "user");
                  zend_error(E_WARNING, "warning");
                  after = true;
                },
                tsrm_ls),
            0);
  EXPECT_TRUE(after);
  EXPECT_EQ(handled, (std::vector<int>{E_USER_ERROR, E_WARNING}));
  EXPECT_EQ(host_take_output(tsrm_ls), "") << "handled errors are not shown";
  // E_ERROR never reaches the handler.
  EXPECT_EQ(host_protect([] { zend_error(E_ERROR, "fatal"); }, tsrm_ls), 1);
  EXPECT_EQ(handled.size(), 2u);
  // A bailout right after a handled E_USER_ERROR ends the request as that error.
  host_protect(
      [] {
        zend_error(E_USER_ERROR, "then bail");
        _zend_bailout(nullptr, 0);
      },
      tsrm_ls);
  host_request_end(tsrm_ls);

  tsrm_ls = begin_request();
  host_set_user_error_handler(
      [](int, const char *, void *context) { ++*static_cast<int *>(context); }, &after, tsrm_ls);
  host_set_user_error_handler(nullptr, nullptr, tsrm_ls);
  EXPECT_EQ(host_protect([] { zend_error(E_USER_ERROR, "no handler"); }, tsrm_ls), 1);
  HostRequestEnd end = host_request_end(tsrm_ls);
  EXPECT_EQ(end.status, host_request_error);
  EXPECT_EQ(end.error_type, E_USER_ERROR);
}

TEST(Errors, ReturningSwitchLetsEveryTypeReturn) {
  void ***tsrm_ls = begin_request();
  host_set_error_returns(true, tsrm_ls);
  int reached = 0;
  EXPECT_EQ(host_protect(
                [&] {
                  for (int type : {E_ERROR, E_CORE_ERROR, E_COMPILE_ERROR, E_USER_ERROR}) {
                    zend_error(type, "returns");
                    ++reached;
                  }
                },
                tsrm_ls),
            0);
  EXPECT_EQ(reached, 4);
  EXPECT_EQ(host_errors(tsrm_ls).size(), 4u);
  EXPECT_EQ(host_request_status(tsrm_ls), host_request_ok);
  // The bailout that follows, as the loader's reports do, ends the script as
  // the error just raised.
  host_protect(
      [] {
        zend_error(E_ERROR, "then bail");
        _zend_bailout(nullptr, 0);
      },
      tsrm_ls);
  HostRequestEnd end = host_request_end(tsrm_ls);
  EXPECT_EQ(end.status, host_request_error);
  EXPECT_EQ(end.error_type, E_ERROR);
}

TEST(Bailout, PointsNestAndASilentBailoutMarksTheRequest) {
  void ***tsrm_ls = begin_request();
  std::vector<std::string> steps;
  int outer = host_protect(
      [&] {
        int inner = host_protect(
            [&] {
              steps.push_back("inner");
              _zend_bailout(nullptr, 0);
            },
            tsrm_ls);
        steps.push_back("inner ended " + std::to_string(inner));
        _zend_bailout(nullptr, 0);
      },
      tsrm_ls);
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"inner", "inner ended 1"}));
  EXPECT_EQ(EG(bailout_set), 0) << "the outermost point is gone again";
  EXPECT_TRUE(host_errors(tsrm_ls).empty());
  HostRequestEnd end = host_request_end(tsrm_ls);
  EXPECT_EQ(end.status, host_request_bailout);
  EXPECT_EQ(end.error_type, 0);
}

TEST(BailoutDeathTest, WithoutABailoutPointTheHostAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        begin_request();
        _zend_bailout(const_cast<char *>("here.cpp"), 3);
      },
      "bailout \\(from here.cpp:3\\) with no bailout point");
  EXPECT_DEATH(
      {
        begin_request();
        zend_error(E_ERROR, "unprotected");
      },
      "no bailout point");
}

}  // namespace
