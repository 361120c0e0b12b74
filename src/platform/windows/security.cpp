#include "platform/windows/security.h"

#include "platform/windows/win32.h"

#include <aclapi.h>

#include <memory>
#include <vector>

namespace brisvane::platform::win32 {

namespace {

// A token information record in a buffer of the size the system asks for.
std::vector<unsigned char> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  // The first call has no buffer and is expected to fail, leaving the size needed here. A size
  // still at 0 means it failed for another reason.
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size)) {
    throw std::system_error(last_error(), "не удалось прочитать пользователя процесса");
  }
  return buffer;
}

std::vector<unsigned char> copy_sid(PSID sid) {
  std::vector<unsigned char> out(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

struct Identity {
  std::vector<unsigned char> user;           // the token's user
  std::vector<unsigned char> default_owner;  // the owner of objects the process creates
};

const Identity& identity() {
  // Built on first use and shared by all threads afterwards. If reading the token throws, nothing
  // is stored and the next call tries again.
  static const Identity who = [] {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
      throw std::system_error(last_error(), "не удалось открыть маркер доступа процесса");
    }
    const Handle token(raw);
    const auto user = token_information(token.get(), TokenUser);
    const auto owner = token_information(token.get(), TokenOwner);
    // The SIDs point into the two local buffers, which end with this lambda, so they are copied
    // out.
    return Identity{copy_sid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid),
                    copy_sid(reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner)};
  }();
  return who;
}

// One owner-only DACL and the security descriptor carrying it.
struct PrivateDescriptor {
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};

  explicit PrivateDescriptor(ObjectKind kind) {
    PSID user = const_cast<unsigned char*>(identity().user.data());
    // ACCESS_ALLOWED_ACE already holds the first four bytes of the SID, so this leaves four to
    // spare: a 28-byte SID gives 8 + 12 + 28 = 48 where 44 would do.
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user);
    acl.resize(size);
    auto* list = reinterpret_cast<ACL*>(acl.data());
    // The two flags hand the entry on to files and to subfolders respectively; a file has nothing
    // below it to inherit.
    const DWORD inherit = kind == ObjectKind::Folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    // The order matters: the list is initialized before it gets its entry, and the descriptor
    // before it gets the list. The descriptor stores only a pointer to the list, so acl must not
    // be resized afterwards.
    if (!::InitializeAcl(list, size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(list, ACL_REVISION, inherit, FILE_ALL_ACCESS, user) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      throw std::system_error(last_error(), "не удалось составить права доступа");
    }
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
  }
  // attributes points at descriptor and descriptor at the storage of acl; a copy would still point
  // into the object it came from.
  PrivateDescriptor(const PrivateDescriptor&) = delete;
  PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;
};

// The static objects keep the pointers given to the system valid until the process ends. Both are
// built on the first call, whichever kind it asks for.
PrivateDescriptor& descriptor_for(ObjectKind kind) {
  static PrivateDescriptor file(ObjectKind::File);
  static PrivateDescriptor folder(ObjectKind::Folder);
  return kind == ObjectKind::Folder ? folder : file;
}

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

}  // namespace

SECURITY_ATTRIBUTES* private_attributes(ObjectKind kind) {
  // Shared static storage: the caller neither frees nor changes it.
  return &descriptor_for(kind).attributes;
}

void make_private(const std::filesystem::path& path, ObjectKind kind) {
  auto* acl = reinterpret_cast<ACL*>(descriptor_for(kind).acl.data());
  // The protected flag cuts off entries inherited from the folders above, which would otherwise
  // join the new list. Owner and group are null because they stay as they are. The error is the
  // return value, so it is passed to fail() explicitly.
  const DWORD status = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, acl, nullptr);
  if (status != ERROR_SUCCESS) {
    fail("не удалось задать права", path, status);
  }
}

bool owned_by_user(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &raw) != ERROR_SUCCESS) {
    // A path whose owner cannot be read, a missing one included, counts as not owned.
    return false;
  }
  // owner points into this descriptor, so it has to live until the comparisons are done.
  const std::unique_ptr<void, LocalFreeDeleter> held(raw);
  const Identity& who = identity();
  return owner != nullptr && (::EqualSid(owner, const_cast<unsigned char*>(who.user.data())) ||
                              ::EqualSid(owner, const_cast<unsigned char*>(who.default_owner.data())));
}

bool owned_by_user(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &raw) !=
      ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, LocalFreeDeleter> held(raw);
  const Identity& who = identity();
  return owner != nullptr && (::EqualSid(owner, const_cast<unsigned char*>(who.user.data())) ||
                              ::EqualSid(owner, const_cast<unsigned char*>(who.default_owner.data())));
}

bool is_private(const std::filesystem::path& path) {
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &raw) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, LocalFreeDeleter> held(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // An object with a null DACL grants everyone full access, so it cannot count as private.
  if (dacl == nullptr || !::GetSecurityDescriptorControl(raw, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0) {
    return false;
  }
  PSID user = const_cast<unsigned char*>(identity().user.data());
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) {
      return false;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // The type is tested first, since only then does the entry have the layout in which SidStart
    // is read. An entry of another type, a deny entry for instance, makes the answer false.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        !::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, user)) {
      return false;
    }
  }
  return true;
}

}  // namespace brisvane::platform::win32
