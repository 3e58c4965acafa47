/*
 * Exercises the layer that turns MuPDF's failures into C++ values, along with its allocator and
 * its per-thread contexts. Most tests build a small PDF in memory, open it with the calling
 * thread's context and pass an ErrorSlot to each wrapper call. A failing wrapper returns null or
 * zero and leaves a record in the slot, and take() moves that record out so the slot can serve the
 * next call. Documents, pages and buffers are dropped by hand, mostly with the context they were
 * opened with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <latch>
#include <thread>

#include "kd_mupdf/context.hpp"
#include "kd_mupdf/error.hpp"
#include "kd_testing/pdf_writer.hpp"

using namespace kd_mupdf;

namespace {

// Opens a PDF held in memory on the calling thread's context; the caller drops the document. Both
// wrapper calls report into one slot, so a failure of either reaches *error and makes the result
// null. A caller that passes no error pointer sees only the null.
fz_document* open_bytes(const std::string& bytes, std::optional<MuPdfError>* error = nullptr) {
  fz_context* ctx = thread_context();
  ErrorSlot slot;
  fz_buffer* buf = try_new_buffer_from_copied_data(
      ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), slot.out());
  EXPECT_FALSE(slot.failed());
  fz_document* doc = try_open_document_from_buffer(ctx, buf, "application/pdf", slot.out());
  // Gives up only this function's reference. Callers load pages after this point, so the document
  // has to hold the data by itself.
  fz_drop_buffer(ctx, buf);
  auto e = slot.take();
  if (error) *error = e;
  return e ? nullptr : doc;
}

// Gives exactly two pages, one with a red rectangle and one with text. Tests below depend on that
// count, both for the first page index that fails and for the /Count entry they edit.
std::string two_pages() {
  kd_testing::PdfWriter w;
  w.add_page({612, 792, kd_testing::content::fill_rect(10, 10, 50, 50, 1, 0, 0), {}});
  w.add_page({612, 792, kd_testing::content::text(72, 700, 12, "Hello"), {}});
  return w.build();
}

}  // namespace

TEST(MuPdfErrors, RecordsCarryMuPdfsCodeAndMessageAndAreFreed) {
  fz_context* ctx = thread_context();
  fz_document* doc = open_bytes(two_pages());
  ASSERT_NE(doc, nullptr);
  ErrorSlot slot;
  EXPECT_EQ(try_count_chapters(ctx, doc, slot.out()), 1);
  EXPECT_FALSE(slot.failed());
  // Page indexes start at 0, so 2 is the first one past the end of a two-page document.
  fz_page* page = try_load_page(ctx, doc, 2, slot.out());
  EXPECT_EQ(page, nullptr);
  auto err = slot.take();
  ASSERT_TRUE(err.has_value());
  // MuPDF numbers the missing page from 1.
  EXPECT_EQ(err->message, "Page not found: 3");
  EXPECT_EQ(err->code, FZ_ERROR_GENERIC);
  // take() has emptied the slot, so the failed load no longer shows in it.
  EXPECT_FALSE(slot.failed());
  fz_drop_document(ctx, doc);
}

TEST(MuPdfErrors, InvalidUtf8BecomesReplacementCharacters) {
  // One replacement character stands for a sequence cut short, however many of its bytes were
  // present: E2 82 before x gives one. ED A0 80 encodes a surrogate, which UTF-8 forbids from its
  // second byte on, so each of its three bytes gives its own.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"\xc3\xa9t\xc3", "\xc3\xa9t\xEF\xBF\xBD"},
      {"\xe2\x82x", "\xEF\xBF\xBDx"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // The record and its message come from malloc and strdup and are handed over to
    // take_mupdf_error; the test frees neither afterwards.
    auto* rec = static_cast<KdMuPdfErrorRecord*>(std::malloc(sizeof(KdMuPdfErrorRecord)));
    rec->code = 7;
    rec->message = strdup(c.in);
    MuPdfError e = take_mupdf_error(rec);
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(e.message, c.out) << c.in;
  }
}

TEST(MuPdfErrors, DisplayAndWarningTexts) {
  DocumentError mu{MuPdfError{2, "x"}};
  EXPECT_EQ(document_error_to_string(mu), "Error 2: x");
  EXPECT_EQ(mu.display(), "MuPDF error, code: 2, message: x");
  DocumentError bad{InvalidPdfDocument{}};
  EXPECT_EQ(document_error_to_string(bad), "Invalid PDF Document");
  EXPECT_EQ(bad.display(), "invalid pdf document");
  EXPECT_EQ(bad.debug(), "InvalidPdfDocument");
  DocumentError lang{InvalidLanguage{"xx"}};
  EXPECT_EQ(document_error_to_string(lang), "Invalid Language: xx");
  EXPECT_EQ(lang.display(), "invalid language xx");
  DocumentError io{IoError{"No such file"}};
  EXPECT_EQ(document_error_to_string(io), "IO Error: No such file");
  // The explicit length keeps the zero byte in the string; built from the literal alone it would
  // end at "ab". The reported position counts from 0, hence 2.
  auto nul = check_c_string(std::string("ab\0c", 4));
  ASSERT_TRUE(std::holds_alternative<NulError>(nul));
  DocumentError n{std::get<NulError>(nul)};
  EXPECT_EQ(n.display(), "nul byte found in provided data at position: 2");
  EXPECT_EQ(document_error_to_string(n), "Null Error: nul byte found in provided data at position: 2");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(check_c_string("fine")));
}

TEST(MuPdfWrappers, OpenFromBufferWithoutMagicReportsNothing) {
  fz_context* ctx = thread_context();
  ErrorSlot slot;
  std::string bytes = two_pages();
  fz_buffer* buf = try_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                                                   bytes.size(), slot.out());
  // A null result with an empty slot is possible, so callers must check the pointer as well as the
  // slot.
  EXPECT_EQ(try_open_document_from_buffer(ctx, buf, nullptr, slot.out()), nullptr);
  EXPECT_FALSE(slot.failed());
  fz_drop_buffer(ctx, buf);
}

TEST(MuPdfWrappers, BrokenFilesGiveErrorRecords) {
  std::optional<MuPdfError> err;
  EXPECT_EQ(open_bytes("this is not a pdf at all", &err), nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->message.empty());

  // A missing file fails the same way, through the file-name open.
  fz_context* ctx = thread_context();
  ErrorSlot slot;
  EXPECT_EQ(try_open_document(ctx, "/nonexistent/kd/file.pdf", slot.out()), nullptr);
  EXPECT_TRUE(slot.take().has_value());
}

// MuPDF's page cache has a slot for every page the tree counts but fills only
// those it holds, so a missing page would be looked up in an unfilled slot.
TEST(MuPdfWrappers, APageTreeThatCountsMorePagesThanItHoldsIsNotCached) {
  fz_context* ctx = thread_context();
  struct Case {
    const char* name;
    bool overstated;
  } cases[] = {{"sound tree", false}, {"counts three, holds two", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pdf = two_pages();
    if (c.overstated) {
      // Same length, so the cross-reference table stays right.
      const size_t count = pdf.find("/Count 2 ");
      ASSERT_NE(count, std::string::npos);
      // "/Count " is seven characters long, so offset 7 is the digit itself.
      pdf[count + 7] = '3';
    }
    fz_document* doc = open_bytes(pdf);
    ASSERT_NE(doc, nullptr);
    ErrorSlot slot;
    KdPageTree tree{};
    EXPECT_EQ(try_load_page_tree(ctx, doc, &tree, slot.out()), c.overstated ? 0 : 1);
    std::optional<MuPdfError> e = slot.take();
    EXPECT_EQ(e.has_value(), c.overstated);
    if (e) {
      EXPECT_NE(e->message.find("counts 3 pages but holds 2"), std::string::npos) << e->message;
    }
    // The overstated case goes one index further, to page 2, which the tree counts but does not
    // hold. Pages 0 and 1 must load even though filling the tree failed.
    for (int32_t p = 0; p < (c.overstated ? 3 : 2); ++p) {
      fz_page* page = try_load_page_in_tree(ctx, doc, p, &tree, slot.out());
      // The pages it holds load; the one it only counts fails, every time.
      EXPECT_EQ(page != nullptr, p < 2) << "page " << p;
      EXPECT_EQ(slot.take().has_value(), p >= 2) << "page " << p;
      if (page) fz_drop_page(ctx, page);
    }
    // Called whether or not the tree was filled, and before the document it belongs to is dropped.
    try_drop_page_tree(ctx, doc, &tree);
    fz_drop_document(ctx, doc);
  }
}

TEST(MuPdfWrappers, EncryptedDocumentsAskForTheirPassword) {
  std::string enc = kd_testing::encrypt_pdf(two_pages(), "user", "owner");
  ASSERT_FALSE(enc.empty());
  fz_context* ctx = thread_context();
  fz_document* doc = open_bytes(enc);
  ASSERT_NE(doc, nullptr);
  ErrorSlot slot;
  EXPECT_TRUE(try_needs_password(ctx, doc, slot.out()));
  // A wrong password is an ordinary false, not an error: the slot is still clean after both
  // attempts.
  EXPECT_FALSE(try_authenticate_password(ctx, doc, "wrong", slot.out()));
  EXPECT_TRUE(try_authenticate_password(ctx, doc, "user", slot.out()));
  EXPECT_FALSE(slot.failed());
  EXPECT_EQ(try_count_chapter_pages(ctx, doc, 0, slot.out()), 2);
  fz_drop_document(ctx, doc);
}

// The recorded total is the request plus a 16-byte header: 10 gives 26, 5000 gives 5016 and 40
// gives 56.
TEST(MuPdfAllocator, HeaderRecordsSizeAndLimitsDoNotWrap) {
  void* a = kd_mupdf_malloc(nullptr, 10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(allocation_total_size(a), 26u);
  std::memcpy(a, "0123456789", 10);
  void* b = kd_mupdf_realloc(nullptr, a, 5000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(b, "0123456789", 10), 0);
  EXPECT_EQ(allocation_total_size(b), 5016u);
  // Requests near SIZE_MAX used to wrap the size check and reach the heap small.
  EXPECT_EQ(kd_mupdf_malloc(nullptr, SIZE_MAX), nullptr);
  // Adding the 16-byte header to this size in 64 bits would wrap round to 5, so the limit has to
  // be checked before the addition.
  EXPECT_EQ(kd_mupdf_malloc(nullptr, SIZE_MAX - 10), nullptr);
  EXPECT_EQ(kd_mupdf_malloc(nullptr, kMaxAllocation + 1), nullptr);
  // A refused realloc returns null but leaves the old block valid and still owned by the caller,
  // who frees it below.
  EXPECT_EQ(kd_mupdf_realloc(nullptr, b, SIZE_MAX - 4), nullptr);
  EXPECT_EQ(std::memcmp(b, "0123456789", 10), 0);  // left alone
  kd_mupdf_free(nullptr, b);
  kd_mupdf_free(nullptr, nullptr);
  // With no old block, realloc acts as malloc and writes a fresh header.
  void* c = kd_mupdf_realloc(nullptr, nullptr, 40);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(allocation_total_size(c), 56u);
  kd_mupdf_free(nullptr, c);
}

TEST(MuPdfContext, EveryThreadGetsItsOwnCloneOfOneGlobalContext) {
  fz_context* mine = thread_context();
  EXPECT_EQ(thread_context(), mine);
  std::vector<fz_context*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // All threads hold their clone at once, so no address can be reused.
  std::latch all_have_one(8);
  // Each thread writes only its own element of a vector sized beforehand, so no lock is needed;
  // the elements are read after the joins.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] {
    seen[size_t(i)] = thread_context();
    all_have_one.arrive_and_wait();
    // Each clone works on its own: open and count a document.
    fz_document* doc = open_bytes(two_pages());
    ErrorSlot slot;
    EXPECT_EQ(try_count_chapter_pages(seen[size_t(i)], doc, 0, slot.out()), 2);
    fz_drop_document(seen[size_t(i)], doc);
  });
  for (auto& t : threads) t.join();
  std::set<fz_context*> distinct(seen.begin(), seen.end());
  distinct.insert(mine);
  // Eight workers plus the main thread make nine different clones, while the global context behind
  // them was created once.
  EXPECT_EQ(distinct.size(), 9u);
  EXPECT_EQ(global_context_creations(), 1);
}

TEST(MuPdfContext, SharedDocumentDropsOnTheReleasingThread) {
  SharedDocument doc = share_document(open_bytes(two_pages()));
  ASSERT_TRUE(doc);
  // The move leaves doc empty and makes the thread's lambda the owner, so reset() there releases
  // the document away from the thread that opened it. The lambda is mutable because reset()
  // changes its captured handle.
  std::thread([d = std::move(doc)]() mutable { d.reset(); }).join();
  EXPECT_FALSE(doc);
}

TEST(MuPdfContext, CookieAbortIsVisibleAcrossThreads) {
  auto cookie = std::make_shared<CookieHolder>();
  EXPECT_FALSE(cookie->aborted());
  // The thread holds its own shared_ptr to the same holder, and join() makes sure the abort has
  // happened before it is read.
  std::thread([c = cookie] { c->abort(); }).join();
  EXPECT_TRUE(cookie->aborted());
  EXPECT_EQ(cookie->get()->abort, 1);
}
