// The SecretStore backend for macOS: Keychain Services. One generic-password
// item per service and account; no accessibility class or access group is set
// or matched. Compiled on Apple only. Keychain calls are thread-safe.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <string>
#include <vector>

#include "pairing/keystore.hpp"

namespace kelm_pairing::keystore {
namespace {

// Owns one Core Foundation reference.
template <typename T>
class CfRef {
 public:
  // Takes ownership of a reference obtained under the Create or Copy rule. Null is allowed and is
  // never released.
  explicit CfRef(T ref = nullptr) : ref_(ref) {}
  ~CfRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  // Copying is deleted so that one reference is never released twice.
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  T get() const { return ref_; }
  // Address for a Copy-style out parameter. A reference already held is not released first, so use
  // this only on an empty holder.
  T* out() { return &ref_; }

 private:
  T ref_;
};

CfRef<CFStringRef> cf_string(std::string_view s) {
  // Decodes the bytes as UTF-8 with no byte-order mark handling. The result is null when the bytes
  // are not valid UTF-8.
  return CfRef<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()),
                                                    static_cast<CFIndex>(s.size()), kCFStringEncodingUTF8, false));
}

CfRef<CFDataRef> cf_data(std::span<const uint8_t> data) {
  return CfRef<CFDataRef>(CFDataCreate(kCFAllocatorDefault, data.data(), static_cast<CFIndex>(data.size())));
}

CfRef<CFMutableDictionaryRef> new_dictionary() {
  // The CFType callbacks retain every key and value put in and release them with the dictionary.
  return CfRef<CFMutableDictionaryRef>(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks));
}

// Class, service and account: the attributes that identify the item.
CfRef<CFMutableDictionaryRef> item_query(std::string_view service, std::string_view account) {
  auto q = new_dictionary();
  auto s = cf_string(service);
  auto a = cf_string(account);
  // The dictionary retains s and a, so releasing them when this function returns leaves the query
  // valid.
  CFDictionarySetValue(q.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q.get(), kSecAttrService, s.get());
  CFDictionarySetValue(q.get(), kSecAttrAccount, a.get());
  return q;
}

class KeychainStore : public SecretStore {
 public:
  int32_t copy(std::string_view service, std::string_view account, std::vector<uint8_t>& data) override {
    auto q = item_query(service, account);
    // Asks for the item's data. With no match-limit key, at most one item is returned.
    CFDictionarySetValue(q.get(), kSecReturnData, kCFBooleanTrue);
    CfRef<CFTypeRef> result;
    OSStatus st = SecItemCopyMatching(q.get(), result.out());
    if (st != errSecSuccess) return st;
    // A success without a data object gives an empty result rather than an error.
    if (result.get() == nullptr || CFGetTypeID(result.get()) != CFDataGetTypeID()) {
      data.clear();
      return errSecSuccess;
    }
    auto bytes = static_cast<CFDataRef>(result.get());
    const UInt8* p = CFDataGetBytePtr(bytes);
    // The bytes are copied out before `result` releases the CFData at the end of the call.
    data.assign(p, p + CFDataGetLength(bytes));
    return errSecSuccess;
  }

  int32_t add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override {
    auto q = item_query(service, account);
    auto d = cf_data(data);
    CFDictionarySetValue(q.get(), kSecValueData, d.get());
    // Keychain refuses an item that already exists with errSecDuplicateItem. No result object is
    // requested.
    return SecItemAdd(q.get(), nullptr);
  }

  int32_t update(std::string_view service, std::string_view account, std::span<const uint8_t> data) override {
    auto q = item_query(service, account);
    auto attrs = new_dictionary();
    auto d = cf_data(data);
    CFDictionarySetValue(attrs.get(), kSecValueData, d.get());
    // The query selects the item and attrs holds only the new data. When no item matches, the call
    // returns errSecItemNotFound.
    return SecItemUpdate(q.get(), attrs.get());
  }

  int32_t remove(std::string_view service, std::string_view account) override {
    auto q = item_query(service, account);
    return SecItemDelete(q.get());
  }

  std::optional<std::string> error_text(int32_t status) override {
    CfRef<CFStringRef> text(SecCopyErrorMessageString(status, nullptr));
    if (text.get() == nullptr) return std::nullopt;
    // An upper bound in bytes for the UTF-8 form, plus one for the terminating NUL.
    CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text.get()), kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<size_t>(max), '\0');
    if (!CFStringGetCString(text.get(), out.data(), max, kCFStringEncodingUTF8)) return std::nullopt;
    // Trims the buffer to the text actually written, since the bound usually exceeds it.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
  }
};

}  // namespace

// Each call returns a new store, and the store keeps no state between calls.
std::shared_ptr<SecretStore> make_platform_secret_store() { return std::make_shared<KeychainStore>(); }

}  // namespace kelm_pairing::keystore
