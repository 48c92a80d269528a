// The ground of the loader seen from a running request: numbered reports,
// the allocation guard and the global lookup.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "shell/loader_errors.h"
#include "shell/loader_globals.h"

namespace {

// A request of the stand-in host with no module loaded: nothing here needs one.
void ***start_request(const char *query = nullptr) {
  host_startup();
  void ***tsrm_ls = host_thread_handle();
  HostRequestSetup setup;
  setup.query_string = query;
  host_request_begin(setup, tsrm_ls);
  return tsrm_ls;
}

// Runs `report` in a protected frame and returns the recorded errors.
template <class F>
std::vector<HostErrorRecord> errors_of(F report, void ***tsrm_ls, int *bailed) {
  *bailed = host_protect(report, tsrm_ls);
  return host_errors(tsrm_ls);
}

TEST(LoaderErrors, ReportTheNumberedTextAndEndTheScript) {
  const std::string link =
      std::string(" <A HREF=\"") + KESTRALON_DOWNLOAD_URL_TEXT + "\">latest loaders</A>";
  struct Case {
    int type, code, kind;  // kind 0: no argument, 1: int, 2: text
    int number;
    const char *text;
    std::string expected;
  } cases[] = {
      {E_ERROR, 18, 1, -4, nullptr, "Kestralon Loader - decompression error status -4 [18]"},
      {E_USER_ERROR, 21, 2, 0, "a.tpl", "Kestralon Loader - template is not found file \"a.tpl\" [21]"},
      {E_ERROR, 10, 1, 7, nullptr, "Kestralon Loader - script header is broken [10]"},
      {E_ERROR, 17, 2, 0, "x", "Kestralon Loader - script loader checksum error [17] Encoded script was modified"},
      {E_ERROR, 19, 0, 0, nullptr,
       "Kestralon Loader - incompatible loader version [19] Please download and install" + link},
      {E_USER_ERROR, 22, 2, 0, "t.tpl",
       "Kestralon Loader - incompatible loader version when loading template file \"t.tpl\" [22] "
       "Please download and install" + link},
  };
  for (const Case &c : cases) {
    void ***tsrm_ls = start_request();
    host_set_error_returns(true, tsrm_ls);  // the report must end the script all the same
    int bailed = 0;
    auto errors = errors_of(
        [&] {
          if (c.kind == 0) report_loader_error(c.type, c.code);
          if (c.kind == 1) report_loader_error(c.type, c.code, c.number);
          report_loader_error(c.type, c.code, c.text);
        },
        tsrm_ls, &bailed);
    EXPECT_EQ(bailed, 1) << c.code;
    ASSERT_EQ(errors.size(), 1u) << c.code;
    EXPECT_EQ(errors[0].type, c.type);
    EXPECT_EQ(errors[0].message, c.expected);
    host_request_end(tsrm_ls);
  }
}

TEST(LoaderErrors, TemplateErrorTakenByScriptHandlerStillEndsScript) {
  void ***tsrm_ls = start_request();
  int handled = 0;
  host_set_user_error_handler(
      [](int type, const char *, void *context) {
        if (type == E_USER_ERROR) ++*static_cast<int *>(context);
      },
      &handled, tsrm_ls);
  bool after = false;
  int bailed = host_protect(
      [&] {
        report_loader_error(E_USER_ERROR, 23, "b.tpl");
        after = true;
      },
      tsrm_ls);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(bailed, 1);
  EXPECT_FALSE(after);
  host_request_end(tsrm_ls);
}

TEST(RequireMemory, NullEndsScriptWithCodeZeroOtherwiseNothing) {
  void ***tsrm_ls = start_request();
  int block = 0;
  EXPECT_EQ(host_protect([&] { require_memory(&block); }, tsrm_ls), 0);
  EXPECT_TRUE(host_errors(tsrm_ls).empty());

  host_set_error_returns(true, tsrm_ls);
  EXPECT_EQ(host_protect([] { require_memory(nullptr); }, tsrm_ls), 1);
  ASSERT_EQ(host_errors(tsrm_ls).size(), 1u);
  EXPECT_EQ(host_errors(tsrm_ls)[0].type, E_ERROR);
  EXPECT_EQ(host_errors(tsrm_ls)[0].message, "Kestralon Loader - insufficient memory [FF]");
  host_request_end(tsrm_ls);
}

// Replaces the global `name` of the running request by `value`.
void set_global(const char *name, zval *value, void ***tsrm_ls) {
  zend_hash_add_or_update(&EG(symbol_table), const_cast<char *>(name),
                          static_cast<uint>(strlen(name) + 1), &value, sizeof(zval *), nullptr,
                          HASH_UPDATE);
}

TEST(LookupGlobalEntry, PresentOnlyForNonZeroValuesOfExistingArrays) {
  void ***tsrm_ls = start_request("a=1&__ksinfo__");
  EXPECT_NE(lookup_global_entry("_GET", "__ksinfo__", tsrm_ls), 0u) << "empty string value";
  EXPECT_NE(lookup_global_entry("_GET", "a", tsrm_ls), 0u);
  EXPECT_EQ(lookup_global_entry("_GET", "missing", tsrm_ls), 0u);
  EXPECT_EQ(lookup_global_entry("_NOPE", "a", tsrm_ls), 0u);

  // An integer 0 entry, as a script may assign it.
  zval **get;
  ASSERT_EQ(zend_hash_find(&EG(symbol_table), const_cast<char *>("_GET"), 5,
                           reinterpret_cast<void **>(&get)),
            SUCCESS);
  zval *zero = static_cast<zval *>(_emalloc(sizeof(zval)));
  zero->type = IS_LONG;
  zero->value.lval = 0;
  zero->is_ref = 0;
  zero->refcount = 1;
  zend_hash_add_or_update((*get)->value.ht, const_cast<char *>("zero"), 5, &zero, sizeof(zval *),
                          nullptr, HASH_UPDATE);
  EXPECT_EQ(lookup_global_entry("_GET", "zero", tsrm_ls), 0u);

  // A script that replaced _GET by a string.
  zval *text = static_cast<zval *>(_emalloc(sizeof(zval)));
  text->type = IS_STRING;
  text->value.str.val = _estrdup("__ksinfo__");
  text->value.str.len = 10;
  text->is_ref = 0;
  text->refcount = 1;
  set_global("_GET", text, tsrm_ls);
  EXPECT_EQ(lookup_global_entry("_GET", "__ksinfo__", tsrm_ls), 0u);
  EXPECT_EQ(host_request_end(tsrm_ls).live_blocks, 0u);
}

TEST(LookupGlobalEntry, QueryWithoutKeyGivesNone) {
  void ***tsrm_ls = start_request("x=__ksinfo__");
  EXPECT_EQ(lookup_global_entry("_GET", "__ksinfo__", tsrm_ls), 0u);
  host_request_end(tsrm_ls);
}

}  // namespace
