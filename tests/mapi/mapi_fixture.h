// A device made current, MAPI initialised, a session and its default store open; TearDown
// checks that the test released every object and freed every buffer.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/admin.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/tags.h"

namespace mapi_test {

namespace admin = mapi::admin;
using admin::ObjectId;

// Releases the interface it holds.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** out() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Frees a MAPI buffer.
template <typename T>
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { MAPIFreeBuffer(p_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator[](std::size_t i) const { return p_[i]; }
  T** out() {
    MAPIFreeBuffer(p_);
    p_ = nullptr;
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// Frees a row set.
class Rows {
 public:
  Rows() = default;
  ~Rows() { FreeProws(p_); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  SRowSet* get() const { return p_; }
  SRowSet* operator->() const { return p_; }
  SRowSet** out() {
    FreeProws(p_);
    p_ = nullptr;
    return &p_;
  }

 private:
  SRowSet* p_ = nullptr;
};

// A tag list of any length.
class TagList {
 public:
  TagList(std::initializer_list<ULONG> tags);
  const SPropTagArray* get() const { return reinterpret_cast<const SPropTagArray*>(words_.data()); }

 private:
  std::vector<ULONG> words_;
};

class MapiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual admin::DeviceOptions Options() const { return {}; }

  ObjectId Special(admin::Special which) const { return admin::SpecialFolder(device_, which); }
  ObjectId Inbox() const { return Special(admin::Special::kInbox); }
  ObjectId Outbox() const { return Special(admin::Special::kOutbox); }
  ObjectId Wastebasket() const { return Special(admin::Special::kDeletedItems); }

  // Opened through the session; null (with a test failure) when that fails.
  IMAPIFolder* OpenFolder(ObjectId folder);
  IMessage* OpenMessage(ObjectId message);
  // One GetProps of one tag, as the store answered it.
  SPropValue ReadOne(IMAPIProp* object, ULONG tag, HRESULT* result = nullptr);
  // A message in the folder with a subject, silently.
  ObjectId AddMail(ObjectId folder, std::u16string subject,
                   admin::Arrival arrival = admin::Arrival::kSilent);

  admin::DeviceId device_ = 0;
  IMAPISession* session_ = nullptr;
  IMsgStore* store_ = nullptr;

 private:
  long objectsAtStart_ = 0;
  long buffersAtStart_ = 0;
  std::vector<SPropValue*> readBuffers_;
};

SPropValue UnicodeValue(ULONG tag, const char16_t* text);
SPropValue LongValue(ULONG tag, LONG value);
SPropValue BinaryValue(ULONG tag, std::vector<BYTE>& bytes);
std::vector<BYTE> Bytes(const std::string& text);
admin::AttachmentSpec Attachment(std::u16string fileName, std::optional<std::vector<BYTE>> data,
                                 std::optional<ULONG> status = std::nullopt);

}  // namespace mapi_test
