// Whole images: header checks and their messages, the class and function
// sequences with their declaration rules, class records with their parents,
// the main record, the current file name, the extension hook, and a complete
// image checked field by field down to a request end with no live blocks.
#include <string.h>

#include <string>
#include <vector>

#include "shell/zend_opcodes.h"
#include "tests/decode/reader_fixture.h"

namespace {

// A user function whose one op returns null, as the compiler leaves the
// smallest function: the reader refuses an op array that can run off its end.
FunctionRecord returning_function(std::string name) {
  return FunctionRecord{.name = std::move(name),
                        .ops = {OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_null())}}};
}

const std::string incompatible_version_message =
    std::string("Kestralon Loader - incompatible loader version. Please download and install "
                "<A HREF=\"") +
    KESTRALON_DOWNLOAD_URL_TEXT + "\">latest loaders</A>";

class ImageTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    saved_active = EG(active_op_array);
  }

  void TearDown() override {
    EG(active_op_array) = saved_active;
    ReaderTest::TearDown();
  }

  // Reads an image; `bailed` tells whether it ended through the bailout.
  zend_op_array *read(const Bytes &bytes, bool *bailed = nullptr) {
    ReadCursor cursor = cursor_over(bytes);
    zend_op_array *main = nullptr;
    bool ended = bails([&] { main = read_compiled_image(cursor, tsrm_ls); });
    if (bailed)
      *bailed = ended;
    else
      EXPECT_FALSE(ended);
    return main;
  }

  // Reads an image that must be read to its end, and destroys its main op array.
  void read_and_destroy(const Bytes &bytes) {
    zend_op_array *main = read(bytes);
    ASSERT_NE(main, nullptr);
    destroy_op_array(main);
    _efree(main);
  }

  zend_class_entry *find_class(const char *name) {
    void *data = nullptr;
    if (zend_hash_find(EG(class_table), const_cast<char *>(name), (uint)strlen(name) + 1,
                       &data) != SUCCESS)
      return nullptr;
    return (zend_class_entry *)data;
  }
  zend_function *find_function(HashTable *table, const char *name) {
    void *data = nullptr;
    if (zend_hash_find(table, const_cast<char *>(name), (uint)strlen(name) + 1, &data) !=
        SUCCESS)
      return nullptr;
    return (zend_function *)data;
  }
  zend_function *find_function(const char *name) {
    return find_function(EG(function_table), name);
  }
  static zval *find_value(HashTable *table, const char *name) {
    void *data = nullptr;
    if (zend_hash_find(table, const_cast<char *>(name), (uint)strlen(name) + 1, &data) !=
        SUCCESS)
      return nullptr;
    return *(zval **)data;
  }

  // Makes `file` the file of the executing op array, as a stub's would be.
  void run_from(const char *file) {
    memset(&stub, 0, sizeof stub);
    stub.type = ZEND_USER_FUNCTION;
    stub.filename = const_cast<char *>(file);
    EG(active_op_array) = &stub;
  }

  zend_op_array *saved_active = nullptr;
  zend_op_array stub;
};

TEST_F(ImageTest, HeaderChecksRefuseWithTheirMessages) {
  Bytes good = encode_image(ImageRecord{});
  size_t version_at = find_bytes(good, std::string_view("KESTRALON\0", 10)) + 10;
  struct Case {
    const char *name;
    Bytes bytes;
    std::string message;
    uint32_t image_version;
  } cases[] = {
      {"empty magic", ImageWriter().header(12, 1, "").data, "Kestralon Loader - incorrect signature",
       0xA5A5A5A5},
      {"magic with one more letter", ImageWriter().header(12, 1, "KESTRALONS").data,
       "Kestralon Loader - incorrect signature", 0xA5A5A5A5},
      {"magic one letter short", ImageWriter().header(12, 1, "KESTRALO").data,
       "Kestralon Loader - incorrect signature", 0xA5A5A5A5},
      {"other case", ImageWriter().header(12, 1, "kestralon").data,
       "Kestralon Loader - incorrect signature", 0xA5A5A5A5},
      {"version 13", ImageWriter(good).set_u32(version_at, 13).data, incompatible_version_message,
       13},
      {"version all ones", ImageWriter(good).set_u32(version_at, 0xFFFFFFFF).data,
       incompatible_version_message, 0xFFFFFFFF},
      {"engine 2", ImageWriter(good).set_u8(version_at + 4, 2).data,
       "Kestralon Loader - script was encoded for another version of zend engine", 12},
      {"engine 0", ImageWriter(good).set_u8(version_at + 4, 0).data,
       "Kestralon Loader - script was encoded for another version of zend engine", 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool error_returns : {false, true}) {
      host_set_error_returns(error_returns, tsrm_ls);
      size_t before = host_errors(tsrm_ls).size();
      LG(image_version) = 0xA5A5A5A5;
      bool bailed;
      zend_op_array *main = read(c.bytes, &bailed);
      // The error ends the script; when zend_error returns, the reader returns none.
      EXPECT_EQ(bailed, !error_returns);
      EXPECT_EQ(main, nullptr);
      ASSERT_EQ(host_errors(tsrm_ls).size(), before + 1);
      EXPECT_EQ(host_errors(tsrm_ls).back().type, E_ERROR);
      EXPECT_EQ(host_errors(tsrm_ls).back().message, c.message);
      EXPECT_EQ(LG(image_version), c.image_version);
    }
  }
}

TEST_F(ImageTest, HeaderOnlyImageDeclaresNothingAndReturnsMain) {
  for (uint32_t version : {0u, 9u, 12u}) {
    SCOPED_TRACE(version);
    size_t functions = zend_hash_num_elements(EG(function_table));
    size_t classes = zend_hash_num_elements(EG(class_table));
    ImageRecord image{.version = version};
    zend_op_array *main = read(encode_image(image));
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(LG(image_version), version);
    EXPECT_EQ(main->type, ZEND_USER_FUNCTION);
    EXPECT_EQ(main->function_name, nullptr);
    ASSERT_EQ(main->last, 1u);
    EXPECT_EQ(main->opcodes[0].opcode, ZEND_RETURN);
    EXPECT_EQ(main->opcodes[0].op1.u.constant.value.lval, 1);
    EXPECT_EQ((size_t)zend_hash_num_elements(EG(function_table)), functions);
    EXPECT_EQ((size_t)zend_hash_num_elements(EG(class_table)), classes);
    destroy_op_array(main);
    _efree(main);
  }
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(end_request().live_blocks, 0u);
}

TEST_F(ImageTest, DamagedStructureBailsOutWithoutMessage) {
  Bytes good = encode_image(ImageRecord{});
  size_t sequences_at = find_bytes(good, std::string_view("KESTRALON\0", 10)) + 15;
  ClassRecord empty_class{.name = "A"};
  struct Case {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"magic without terminator", ImageWriter().append("KESTRALON").data},
      {"header cut in the version", ImageWriter().cstring("KESTRALON").u8(12).data},
      {"nothing after the header", ImageWriter().header().data},
      {"function tag among classes",
       ImageWriter().header().u8(2).counted(std::string("f\0", 2))
           .append(function_record({})).u8(0).u8(0).append(function_record({})).data},
      {"unknown class tag", ImageWriter(good).set_u8(sequences_at, 3).data},
      {"class tag among functions",
       ImageWriter().header().u8(0).u8(1).counted(std::string("a\0", 2))
           .append(class_record(empty_class)).u8(0).append(function_record({})).data},
      {"class declaration key of length 0",
       ImageWriter().header().u8(1).u32(0).append(class_record(empty_class)).u8(0).u8(0)
           .append(function_record({})).data},
      {"function declaration key of length 0",
       ImageWriter().header().u8(0).u8(2).u32(0).append(function_record({})).u8(0)
           .append(function_record({})).data},
      {"no main record", ImageWriter().header().u8(0).u8(0).data},
      {"main record cut short", ImageWriter(good).truncate(good.size() - 1).data},
      {"class record of type 1",
       ImageWriter().header().u8(1).counted(std::string("a\0", 2))
           .append(class_record(ClassRecord{.type = 1, .name = "A"})).u8(0).u8(0)
           .append(function_record({})).data},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool bailed;
    read(c.bytes, &bailed);
    EXPECT_TRUE(bailed);
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(ImageTest, TrailingByteBailsOutBeforeAnythingIsDeclared) {
  ImageRecord image{.classes = {{key("late"), ClassRecord{.name = "Late"}}},
                    .functions = {{key("later"), returning_function("later")}}};
  bool bailed;
  read(ImageWriter(encode_image(image)).u8(0).data, &bailed);
  EXPECT_TRUE(bailed);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(find_class("late"), nullptr);
  EXPECT_EQ(find_function("later"), nullptr);
}

TEST_F(ImageTest, MainRecordMustBeUserCode) {
  ImageRecord image{.main = FunctionRecord{.type = 1, .arg_types = {1}, .name = "main"}};
  Bytes bytes = encode_image(image);
  bool bailed;
  read(bytes, &bailed);
  EXPECT_TRUE(bailed);
  EXPECT_EQ(messages(), std::vector<std::string>{"Kestralon Loader - incorrect code"});

  // When zend_error returns, the reader still checks for bytes left over.
  host_set_error_returns(true, tsrm_ls);
  EXPECT_EQ(read(bytes), nullptr);
  read(ImageWriter(bytes).u8(0).data, &bailed);
  EXPECT_TRUE(bailed);
  EXPECT_EQ(messages().size(), 3u);
}

TEST_F(ImageTest, RefusedMainRecordIsReleased) {
  host_set_error_returns(true, tsrm_ls);
  EXPECT_EQ(read(encode_image(ImageRecord{
                .main = FunctionRecord{.type = 1, .arg_types = {1}, .name = "main"}})),
            nullptr);
  EXPECT_EQ(end_request().live_blocks, 0u);
}

TEST_F(ImageTest, PlainKeysAreDeclaredOnceAndRedeclarationsReported) {
  ImageRecord image{
      .classes = {{key("point"), ClassRecord{.name = "Point"}}},
      .functions = {{key("area"), returning_function("area")},
                    {key("perimeter"), returning_function("perimeter")}}};
  Bytes bytes = encode_image(image);
  read_and_destroy(bytes);
  ASSERT_NE(find_class("point"), nullptr);
  EXPECT_STREQ(find_class("point")->name, "Point");
  ASSERT_NE(find_function("area"), nullptr);
  EXPECT_STREQ(find_function("area")->common.function_name, "area");
  EXPECT_TRUE(messages().empty());

  // Read again: the class message ends the script.
  bool bailed;
  read(bytes, &bailed);
  EXPECT_TRUE(bailed);
  EXPECT_EQ(messages(), std::vector<std::string>{"Kestralon Loader - cannot redeclare class point"});

  // The image is refused whole, before anything of it is declared: a name
  // that only the functions hold is not declared either. When zend_error
  // returns, the reader yields no main op array.
  ImageRecord again{.classes = {{key("point"), ClassRecord{.name = "Point2"}}},
                    .functions = {{key("fresh"), returning_function("fresh")}}};
  host_set_error_returns(true, tsrm_ls);
  EXPECT_EQ(read(encode_image(again)), nullptr);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Kestralon Loader - cannot redeclare class point",
                            "Kestralon Loader - cannot redeclare class point"}));
  EXPECT_STREQ(find_class("point")->name, "Point");
  EXPECT_EQ(find_function("fresh"), nullptr);
  // The refused image was released; the declared records belong to the tables.
  EXPECT_EQ(end_request().live_blocks, 0u);
}

TEST_F(ImageTest, FunctionRedeclarationEndsTheScript) {
  ImageRecord image{.functions = {{key("f"), returning_function("f")}}};
  Bytes bytes = encode_image(image);
  read_and_destroy(bytes);
  bool bailed;
  read(bytes, &bailed);
  EXPECT_TRUE(bailed);
  EXPECT_EQ(messages(), std::vector<std::string>{"Kestralon Loader - cannot redeclare f()"});
}

TEST_F(ImageTest, RunTimeKeysAlreadyPresentArePassedOverSilently) {
  // The host's compiler files conditional declarations under keys that begin
  // with a 0 byte; loading the same script twice meets them again.
  std::string class_key("\0shape/srv/a.php0x1f", 21);
  std::string function_key("\0helper/srv/a.php0x2f", 22);
  ImageRecord image{
      .classes = {{raw_key(class_key), ClassRecord{.name = "Shape",
                                                   .methods = {{key("area"), returning_function("")}}}}},
      .functions = {{raw_key(function_key), returning_function("helper")}}};
  Bytes bytes = encode_image(image);
  read_and_destroy(bytes);
  read_and_destroy(bytes);
  EXPECT_TRUE(messages().empty());
  void *data = nullptr;
  EXPECT_EQ(zend_hash_find(EG(class_table), class_key.data(), (uint)class_key.size(), &data),
            SUCCESS);
  EXPECT_EQ(zend_hash_find(EG(function_table), function_key.data(), (uint)function_key.size(),
                           &data),
            SUCCESS);
  EXPECT_EQ(end_request().live_blocks, 0u);
}

TEST_F(ImageTest, RedeclarationMessageStaysInsideAKeyWithoutTerminator) {
  // Keys "dup" and "klass" without their 0 byte: the bytes after them in
  // the image are the records, which the message must not show.
  // The first name an image cannot declare is the one reported.
  ImageRecord image{.classes = {{raw_key("klass"), ClassRecord{.name = "K"}}},
                    .functions = {{raw_key("dup"), returning_function("dup")}}};
  Bytes bytes = encode_image(image);
  read_and_destroy(bytes);
  host_set_error_returns(true, tsrm_ls);
  EXPECT_EQ(read(bytes), nullptr);
  EXPECT_EQ(read(encode_image(ImageRecord{.functions = image.functions})), nullptr);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Kestralon Loader - cannot redeclare class klass",
                                                  "Kestralon Loader - cannot redeclare dup()"}));
  // A key with an early 0 byte shows the text before it.
  ImageRecord early{.functions = {{raw_key(std::string("ab\0cd", 5)), returning_function("")}}};
  read_and_destroy(encode_image(early));
  EXPECT_EQ(read(encode_image(early)), nullptr);
  EXPECT_EQ(messages().back(), "Kestralon Loader - cannot redeclare ab()");
}

TEST_F(ImageTest, ParentIsFoundInLowerCaseAmongClassesAlreadyDeclared) {
  ImageRecord image{.classes = {
                        {key("base"), ClassRecord{.name = "Base"}},
                        {key("child"), ClassRecord{.name = "Child", .parent = "BaSe"}},
                        {key("early"), ClassRecord{.name = "Early", .parent = "Later"}},
                        {key("later"), ClassRecord{.name = "Later"}},
                        {key("orphan"), ClassRecord{.name = "Orphan", .parent = "Missing"}},
                        {key("none"), ClassRecord{}},
                    }};
  read_and_destroy(encode_image(image));
  zend_class_entry *base = find_class("base");
  zend_class_entry *child = find_class("child");
  ASSERT_NE(base, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->parent, base);
  EXPECT_STREQ(child->name, "Child");  // the child's own name keeps its case
  EXPECT_EQ(child->name_length, 5u);
  EXPECT_EQ(find_class("early")->parent, nullptr);  // its parent came later
  EXPECT_EQ(find_class("orphan")->parent, nullptr);
  zend_class_entry *none = find_class("none");
  EXPECT_EQ(none->parent, nullptr);
  // An empty name is an empty text of its own: the engine frees it unlooked.
  ASSERT_NE(none->name, nullptr);
  EXPECT_STREQ(none->name, "");
  EXPECT_EQ(none->name_length, 0u);
  // No properties and no methods: both tables are set up, empty.
  EXPECT_EQ(zend_hash_num_elements(&none->default_properties), 0);
  EXPECT_EQ(none->default_properties.pDestructor, (dtor_func_t)_zval_ptr_dtor);
  EXPECT_EQ(zend_hash_num_elements(&none->function_table), 0);
  EXPECT_EQ(none->function_table.pDestructor, (dtor_func_t)destroy_zend_function);
  for (zend_class_entry *ce : {base, child, none}) {
    EXPECT_EQ(ce->handle_function_call, nullptr);
    EXPECT_EQ(ce->handle_property_get, nullptr);
    EXPECT_EQ(ce->handle_property_set, nullptr);
  }
  EXPECT_EQ(end_request().live_blocks, 0u);
}

void overloaded_call(INTERNAL_FUNCTION_PARAMETERS, zend_property_reference *) {
  (void)ht, (void)return_value, (void)this_ptr, (void)return_value_used, (void)tsrm_ls;
}
zval overloaded_get(zend_property_reference *) { return zval{}; }
int overloaded_set(zend_property_reference *, zval *) { return SUCCESS; }

TEST_F(ImageTest, ChildTakesOverItsParentsHandlers) {
  read_and_destroy(encode_image(ImageRecord{.classes = {{key("remote"), ClassRecord{.name = "Remote"}}}}));
  zend_class_entry *remote = find_class("remote");
  ASSERT_NE(remote, nullptr);
  remote->handle_function_call = overloaded_call;
  remote->handle_property_get = overloaded_get;
  remote->handle_property_set = overloaded_set;
  read_and_destroy(encode_image(
      ImageRecord{.classes = {{key("proxy"), ClassRecord{.name = "Proxy", .parent = "Remote"}}}}));
  zend_class_entry *proxy = find_class("proxy");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->parent, remote);
  EXPECT_EQ(proxy->handle_function_call, overloaded_call);
  EXPECT_EQ(proxy->handle_property_get, overloaded_get);
  EXPECT_EQ(proxy->handle_property_set, overloaded_set);
}

TEST_F(ImageTest, MethodTableKeepsTheFirstRecordUnderARepeatedName) {
  ImageRecord image{.classes = {{key("twice"),
                                 ClassRecord{.name = "Twice",
                                             .methods = {
                                                 {key("run"), returning_function("first")},
                                                 {key("run"), returning_function("second")},
                                                 {index_key(3), returning_function("three")},
                                                 {index_key(3), returning_function("tres")},
                                             }}}}};
  read_and_destroy(encode_image(image));
  zend_class_entry *ce = find_class("twice");
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(zend_hash_num_elements(&ce->function_table), 2);
  EXPECT_STREQ(find_function(&ce->function_table, "run")->common.function_name, "first");
  void *data = nullptr;
  ASSERT_EQ(zend_hash_index_find(&ce->function_table, 3, &data), SUCCESS);
  EXPECT_STREQ(((zend_function *)data)->common.function_name, "tres");
  // The refused and the replaced records were destroyed.
  EXPECT_EQ(end_request().live_blocks, 0u);
}

TEST_F(ImageTest, OpArraysGetTheCallersFileName) {
  ImageRecord image{.functions = {{key("f"), returning_function("f")}},
                    .main = main_returning(value_file_name())};
  Bytes bytes = encode_image(image);
  static const char file[] = "/srv/www/encoded.php";
  run_from(file);
  zend_op_array *main = read(bytes);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->filename, file);
  EXPECT_EQ(find_function("f")->op_array.filename, file);
  zval &name = main->opcodes[0].op1.u.constant;
  EXPECT_EQ(name.type, IS_STRING);
  EXPECT_EQ(std::string(name.value.str.val, name.value.str.len), file);
  EXPECT_EQ(LG(current_file_name), file);
  EXPECT_EQ(LG(current_file_name_length), sizeof file - 1);
  destroy_op_array(main);
  _efree(main);

  // No active op array, or one without a file name: no file name at all.
  for (bool active : {false, true}) {
    SCOPED_TRACE(active);
    if (active)
      run_from(nullptr);
    else
      EG(active_op_array) = nullptr;
    zend_op_array *anonymous =
        read(encode_image(ImageRecord{.main = main_returning(value_file_name())}));
    ASSERT_NE(anonymous, nullptr);
    EXPECT_EQ(anonymous->filename, nullptr);
    zval &empty = anonymous->opcodes[0].op1.u.constant;
    EXPECT_EQ(empty.type, IS_STRING);
    EXPECT_EQ(empty.value.str.val, empty_string);
    EXPECT_EQ(empty.value.str.len, 0);
    destroy_op_array(anonymous);
    _efree(anonymous);
  }
  EXPECT_EQ(end_request().live_blocks, 0u);
}

// ---------------------------------------------------------------- the extension hook
struct HookRecord {
  zend_op_array *address;
  bool zero_filled;
};
std::vector<HookRecord> hook_calls;

void record_op_array(zend_op_array *op_array) {
  static const zend_op_array zeros{};
  hook_calls.push_back({op_array, memcmp(op_array, &zeros, sizeof zeros) == 0});
}

int counting_startup(zend_extension *) { return SUCCESS; }

TEST_F(ImageTest, ExtensionsSeeEveryUserOpArrayOnceZeroFilledWhereItIsBuilt) {
  zend_extension counter{};
  counter.name = const_cast<char *>("op array counter");
  counter.version = const_cast<char *>("1");
  counter.startup = counting_startup;
  counter.op_array_ctor = record_op_array;
  counter.resource_number = -1;
  zend_extension_version_info version{ZEND_EXTENSION_API_NO, const_cast<char *>("1.3.0"), 1, 0};
  ASSERT_EQ(host_load_zend_extension(&counter, &version), 0);
  hook_calls.clear();

  ImageRecord image{
      .classes = {{key("shape"),
                   ClassRecord{.name = "Shape",
                               .methods = {{key("area"), returning_function("area")},
                                           {key("native"), FunctionRecord{.type = 1,
                                                                          .name = "native"}},
                                           {key("name"), returning_function("name")}}}}},
      .functions = {{key("f"), returning_function("f")}}};
  zend_op_array *main = read(encode_image(image));
  std::vector<HookRecord> calls = hook_calls;
  host_unload_zend_extensions();
  ASSERT_NE(main, nullptr);

  // Two methods, one function and the main op array; internal records none.
  ASSERT_EQ(calls.size(), 4u);
  for (const HookRecord &call : calls) EXPECT_TRUE(call.zero_filled);
  zend_class_entry *shape = find_class("shape");
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(calls[0].address, &find_function(&shape->function_table, "area")->op_array);
  EXPECT_EQ(calls[1].address, &find_function(&shape->function_table, "name")->op_array);
  EXPECT_NE(calls[2].address, &find_function("f")->op_array);  // a local record, then copied
  EXPECT_EQ(calls[3].address, main);
  destroy_op_array(main);
  _efree(main);
}

// ---------------------------------------------------------------- a complete image
const char complete_image_file[] = "/srv/www/shop.php";

// Two classes, the second a child of the first, with default properties,
// methods (one internal), static variables; a function; a main op array.
ImageRecord complete_image() {
  FunctionRecord area{
      .name = "area",
      .ops = {{.opcode = ZEND_FETCH_R, .result = operand_var(0),
               .op1 = operand_const(value_string("side")), .op2 = operand_unused(1),
               .lineno = 4},
              {.opcode = ZEND_MUL, .result = operand_tmp(1), .op1 = operand_var(0),
               .op2 = operand_const(value_long(2)), .lineno = 4},
              {.opcode = ZEND_RETURN, .op1 = operand_tmp(1), .lineno = 4}},
      .T = 2};
  FunctionRecord describe{
      .arg_types = {1, 0},
      .name = "describe",
      .ops = {{.opcode = ZEND_FETCH_W, .result = operand_var(0),
               .op1 = operand_const(value_string("shape")), .op2 = operand_unused(1), .lineno = 7},
              {.opcode = ZEND_RECV, .result = operand_var(0), .op1 = operand_unused(1),
               .lineno = 7},
              {.opcode = ZEND_RETURN, .op1 = operand_const(value_file_name()), .lineno = 8}},
      .T = 1,
      .static_variables = {element(key("calls"), value_long(0))}};
  ClassRecord shape{
      .name = "Shape",
      .default_properties = {element(key("name"), value_string("shape")),
                             element(key("sides"), value_long(0)),
                             element(key("tags"),
                                     value_array({element(index_key(0), value_string("a")),
                                                  element(key("k"), value_double(1.5))}))},
      .methods = {{key("area"), area},
                  {key("describe"), describe},
                  {key("native"), FunctionRecord{.type = 1, .arg_types = {2}, .name = "native"}}}};
  ClassRecord square{.name = "Square",
                     .parent = "Shape",
                     .default_properties = {element(key("side"), value_long(2))},
                     .methods = {{key("area"), area}}};
  FunctionRecord helper{
      .arg_types = {1, 1},
      .name = "helper",
      .ops = {{.opcode = ZEND_JMP, .op1 = operand_unused(2), .lineno = 12},
              {.opcode = ZEND_BRK, .op1 = operand_unused(0), .op2 = operand_const(value_long(1)),
               .lineno = 13},
              {.opcode = ZEND_RETURN, .op1 = operand_const(value_null()), .lineno = 14}},
      .T = 0,
      .brk_cont = {{.brk = 2, .cont = 1, .parent = -1}},
      .static_variables = {element(key("cache"), value_array({}), 1, 3),
                           element(key("count"), value_long(0))},
      .uses_globals = 1,
      .return_reference = 1};
  FunctionRecord main{
      .ops = {{.opcode = ZEND_ECHO, .op1 = operand_const(value_string("hi")), .lineno = 20},
              {.opcode = ZEND_RETURN, .op1 = operand_const(value_long(1)), .lineno = 21}},
      .T = 0};
  return ImageRecord{.classes = {{key("shape"), shape}, {key("square"), square}},
                    .functions = {{key("helper"), helper}},
                     .main = main};
}

TEST_F(ImageTest, CompleteImageRebuildsEveryStructureAndEndsWithNoLiveBlocks) {
  const char *file = complete_image_file;
  run_from(file);
  ImageRecord image = complete_image();
  zend_op_array *read_main = read(encode_image(image));
  ASSERT_NE(read_main, nullptr);
  EXPECT_TRUE(messages().empty());

  // Classes.
  zend_class_entry *shape_ce = find_class("shape");
  zend_class_entry *square_ce = find_class("square");
  ASSERT_NE(shape_ce, nullptr);
  ASSERT_NE(square_ce, nullptr);
  EXPECT_EQ(shape_ce->type, ZEND_USER_CLASS);
  EXPECT_STREQ(shape_ce->name, "Shape");
  EXPECT_EQ(shape_ce->name_length, 5u);
  EXPECT_EQ(shape_ce->parent, nullptr);
  ASSERT_NE(shape_ce->refcount, nullptr);
  EXPECT_EQ(*shape_ce->refcount, 1);
  EXPECT_EQ(shape_ce->constants_updated, 0);
  EXPECT_EQ(shape_ce->builtin_functions, nullptr);
  EXPECT_EQ(square_ce->parent, shape_ce);
  EXPECT_STREQ(square_ce->name, "Square");

  HashTable *props = &shape_ce->default_properties;
  EXPECT_EQ(zend_hash_num_elements(props), 3);
  EXPECT_EQ(std::string(find_value(props, "name")->value.str.val), "shape");
  EXPECT_EQ(find_value(props, "sides")->type, IS_LONG);
  zval *tags = find_value(props, "tags");
  ASSERT_EQ(tags->type, IS_ARRAY);
  EXPECT_EQ(find_value(tags->value.ht, "k")->value.dval, 1.5);
  EXPECT_EQ(find_value(&square_ce->default_properties, "side")->value.lval, 2);

  // Methods, built inside the class's table.
  HashTable *methods = &shape_ce->function_table;
  EXPECT_EQ(zend_hash_num_elements(methods), 3);
  zend_op_array &area_ops = find_function(methods, "area")->op_array;
  EXPECT_EQ(area_ops.type, ZEND_USER_FUNCTION);
  EXPECT_STREQ(area_ops.function_name, "area");
  ASSERT_EQ(area_ops.last, 3u);
  EXPECT_EQ(area_ops.opcodes[0].opcode, ZEND_FETCH_R);
  EXPECT_STREQ(area_ops.opcodes[0].op1.u.constant.value.str.val, "side");
  EXPECT_EQ(area_ops.opcodes[0].op2.u.var, 1u);
  EXPECT_EQ(area_ops.opcodes[1].opcode, ZEND_MUL);
  EXPECT_EQ(area_ops.opcodes[1].result.op_type, IS_TMP_VAR);
  EXPECT_EQ(area_ops.opcodes[1].result.u.var, 1u);
  EXPECT_EQ(area_ops.opcodes[2].lineno, 4u);
  EXPECT_EQ(area_ops.T, 2u);
  EXPECT_EQ(area_ops.filename, file);
  zend_op_array &describe_ops = find_function(methods, "describe")->op_array;
  EXPECT_EQ(Bytes(describe_ops.arg_types, describe_ops.arg_types + 3), (Bytes{2, 1, 0}));
  EXPECT_STREQ(describe_ops.opcodes[2].op1.u.constant.value.str.val, file);
  ASSERT_NE(describe_ops.static_variables, nullptr);
  EXPECT_EQ(find_value(describe_ops.static_variables, "calls")->refcount, 1);
  zend_internal_function &native = find_function(methods, "native")->internal_function;
  EXPECT_EQ(native.type, ZEND_INTERNAL_FUNCTION);
  EXPECT_STREQ(native.function_name, "native");
  EXPECT_NE(native.handler, nullptr);
  EXPECT_EQ(zend_hash_num_elements(&square_ce->function_table), 1);

  // The function, copied into the function table.
  zend_op_array &helper_ops = find_function("helper")->op_array;
  EXPECT_EQ(helper_ops.type, ZEND_USER_FUNCTION);
  EXPECT_STREQ(helper_ops.function_name, "helper");
  EXPECT_EQ(Bytes(helper_ops.arg_types, helper_ops.arg_types + 3), (Bytes{2, 1, 1}));
  ASSERT_EQ(helper_ops.last, 3u);
  EXPECT_EQ(helper_ops.size, 3u);
  EXPECT_EQ(helper_ops.start_op, helper_ops.opcodes);
  EXPECT_EQ(helper_ops.opcodes[0].opcode, ZEND_JMP);
  EXPECT_EQ(helper_ops.opcodes[0].op1.u.opline_num, 2u);
  EXPECT_EQ(helper_ops.opcodes[1].op2.u.constant.value.lval, 1);
  EXPECT_EQ(helper_ops.opcodes[2].op1.u.constant.type, IS_NULL);
  EXPECT_EQ(helper_ops.T, 0u);
  ASSERT_EQ(helper_ops.last_brk_cont, 1u);
  EXPECT_EQ(helper_ops.brk_cont_array[0].brk, 2);
  EXPECT_EQ(helper_ops.brk_cont_array[0].cont, 1);
  EXPECT_EQ(helper_ops.brk_cont_array[0].parent, -1);
  EXPECT_EQ(helper_ops.current_brk_cont, 0xFFFFFFFFu);
  ASSERT_NE(helper_ops.static_variables, nullptr);
  EXPECT_EQ(zend_hash_num_elements(helper_ops.static_variables), 2);
  zval *cache = find_value(helper_ops.static_variables, "cache");
  EXPECT_EQ(cache->type, IS_ARRAY);
  EXPECT_EQ(cache->is_ref, 0);
  EXPECT_EQ(cache->refcount, 1);
  EXPECT_EQ(helper_ops.uses_globals, 1);
  EXPECT_EQ(helper_ops.return_reference, 1);
  EXPECT_EQ(helper_ops.done_pass_two, 1);
  EXPECT_EQ(helper_ops.backpatch_count, 0);
  EXPECT_EQ(*helper_ops.refcount, 1u);
  EXPECT_EQ(helper_ops.filename, file);

  // The main op array.
  EXPECT_EQ(read_main->type, ZEND_USER_FUNCTION);
  EXPECT_EQ(read_main->function_name, nullptr);
  EXPECT_EQ(read_main->arg_types, nullptr);
  ASSERT_EQ(read_main->last, 2u);
  EXPECT_EQ(read_main->opcodes[0].opcode, ZEND_ECHO);
  EXPECT_STREQ(read_main->opcodes[0].op1.u.constant.value.str.val, "hi");
  EXPECT_EQ(read_main->opcodes[0].lineno, 20u);
  EXPECT_EQ(read_main->opcodes[1].opcode, ZEND_RETURN);
  EXPECT_EQ(read_main->brk_cont_array, nullptr);
  EXPECT_EQ(read_main->static_variables, nullptr);
  EXPECT_EQ(read_main->filename, file);

  destroy_op_array(read_main);
  _efree(read_main);
  HostRequestEnd end = end_request();
  EXPECT_EQ(end.status, host_request_ok);
  EXPECT_EQ(end.live_blocks, 0u);
}

TEST_F(ImageTest, EveryFailedAllocationEndsTheScriptWithTheMemoryMessage) {
  Bytes bytes = encode_image(complete_image());
  run_from(complete_image_file);
  size_t before = host_allocation_count(tsrm_ls);
  read_and_destroy(bytes);
  size_t allocations = host_allocation_count(tsrm_ls) - before;
  ASSERT_GT(allocations, 50u);
  for (size_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    host_request_end(tsrm_ls);
    host_request_begin(HostRequestSetup{}, tsrm_ls);
    run_from(complete_image_file);
    host_fail_allocation(n, tsrm_ls);
    bool bailed;
    read(bytes, &bailed);
    host_fail_allocation(0, tsrm_ls);
    ASSERT_TRUE(bailed);
    ASSERT_FALSE(host_errors(tsrm_ls).empty());
    EXPECT_EQ(host_errors(tsrm_ls).back().message, "Kestralon Loader - insufficient memory [FF]");
  }
}

TEST_F(ImageTest, ClassRecordWithoutTargetIsAllocated) {
  Bytes record = class_record(ClassRecord{.name = "Loose"});
  ReadCursor cursor = cursor_over(record);
  zend_class_entry *ce = nullptr;
  ASSERT_FALSE(bails([&] { ce = read_class_entry(nullptr, cursor, tsrm_ls); }));
  EXPECT_EQ(cursor.remaining, 0u);
  EXPECT_STREQ(ce->name, "Loose");
  destroy_zend_class(ce);
  _efree(ce);
  EXPECT_EQ(end_request().live_blocks, 0u);
}

}  // namespace
