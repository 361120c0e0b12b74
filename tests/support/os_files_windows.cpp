/*
 * Judges files by their DACLs, read back through Win32 security calls, and also opens paths to
 * everyone, makes and recognises symbolic links and detects wine. Each privacy check goes through
 * unless_not_kept, which first asks access_lists_are_kept whether a DACL survives being stored.
 * That answer comes from a probe file judged by owner_only, once per process. Where it is yes,
 * owner_only judges the real path too; otherwise the check succeeds with a single note on standard
 * error.
 */
#include "support/os_files.h"

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace brisvane::testing {

namespace fs = std::filesystem;

namespace {

// GetNamedSecurityInfoW allocates the descriptor it returns, and the caller has to release it with
// LocalFree.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) {
    return "?";
  }
  std::string out;
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    out += static_cast<char>(*c);  // SIDs are ASCII
  }
  ::LocalFree(text);
  return out;
}

// Asks twice: the first call only reports the size needed, the second fills the buffer. The buffer
// starts with a TOKEN_USER whose Sid points further into the same buffer, so callers must keep the
// vector alive as long as they use the SID.
std::vector<unsigned char> process_user() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  return buffer;
}

// The DACL must be protected and hold exactly one entry: full access,
// allowed, for the process's user, passed on to children for folders.
::testing::AssertionResult owner_only(const fs::path& path, DWORD expected_inheritance) {
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &dacl, nullptr, &raw);
  if (status != ERROR_SUCCESS) {
    return ::testing::AssertionFailure() << "GetNamedSecurityInfoW failed with " << status << " for " << path;
  }
  // The DACL, its entry and the entry's SID all lie inside this descriptor, so it is held until
  // the function returns, on whichever path.
  const std::unique_ptr<void, LocalFreeDeleter> held(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(raw, &control, &revision);
  // A null DACL grants everyone access, while a DACL with no entries grants nobody any; the latter
  // is caught by the entry count below. This test must come before the count is read through the
  // pointer.
  if (dacl == nullptr) {
    return ::testing::AssertionFailure() << path << " has no DACL: everyone may open it";
  }
  if ((control & SE_DACL_PROTECTED) == 0) {
    return ::testing::AssertionFailure() << path << ": the DACL takes entries inherited from above";
  }
  const auto user = process_user();
  PSID me = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  if (dacl->AceCount != 1) {
    return ::testing::AssertionFailure() << path << " has " << dacl->AceCount << " DACL entries, not 1";
  }
  void* entry = nullptr;
  ::GetAce(dacl, 0, &entry);
  const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
  // The type decides the layout of an entry, so it is checked before the SID is read from it.
  if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
    return ::testing::AssertionFailure() << path << ": the entry is of type " << int(ace->Header.AceType);
  }
  // The SID is stored in the entry itself, and SidStart is merely its first four bytes, hence the
  // address rather than the value.
  PSID who = const_cast<DWORD*>(&ace->SidStart);
  if (!::EqualSid(who, me)) {
    return ::testing::AssertionFailure() << path << ": the entry is for " << sid_text(who) << ", not the user "
                                         << sid_text(me);
  }
  if ((ace->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) {
    return ::testing::AssertionFailure() << path << ": the user's access mask is " << std::hex << ace->Mask;
  }
  // Only the two flags that pass an entry on are compared. A file expects 0; a folder needs both,
  // so one that passes the entry to files but not to subfolders fails.
  if ((ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != expected_inheritance) {
    return ::testing::AssertionFailure() << path << ": inheritance flags " << int(ace->Header.AceFlags);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult unless_not_kept(const fs::path& path, DWORD inheritance) {
  if (access_lists_are_kept()) {
    return owner_only(path, inheritance);
  }
  static std::atomic<bool> said{false};
  // exchange hands back the previous value, so exactly one caller sees false and prints, even if
  // several threads arrive together.
  if (!said.exchange(true)) {
    std::fprintf(stderr, "this system keeps no DACLs (wine): owner-only access is not checked\n");
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// Calls owner_only directly: going through unless_not_kept would enter this function again while
// its static is still being initialised.
bool access_lists_are_kept() {
  // A file made with a protected one-entry DACL, read back.
  static const bool kept = [] {
    const auto user = process_user();
    PSID me = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already includes the first four bytes of the SID, so this is four more
    // than the list needs. For a 28-byte SID it gives 8 + 12 + 28 = 48, where 44 would do.
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(me);
    std::vector<unsigned char> acl(size);
    auto* list = reinterpret_cast<ACL*>(acl.data());
    // The descriptor only points at the list in acl, so both must stay alive until CreateFileW has
    // used them.
    SECURITY_DESCRIPTOR descriptor{};
    ::InitializeAcl(list, size, ACL_REVISION);
    ::AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, me);
    ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE);
    ::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    // The process id keeps test processes that run at the same time from sharing a probe.
    const fs::path probe =
        fs::temp_directory_path() / ("brisvane-dacl-probe-" + std::to_string(::GetCurrentProcessId()));
    const HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS, 0, nullptr);
    // A probe that cannot be made counts as DACLs not kept, and the static holds that answer for
    // the rest of the process.
    if (file == INVALID_HANDLE_VALUE) {
      return false;
    }
    ::CloseHandle(file);
    // Kept in a variable so that the probe is deleted whatever the verdict; 0 because a file's
    // entry has nothing to pass on.
    const bool ok = owner_only(probe, 0);
    ::DeleteFileW(probe.c_str());
    return ok;
  }();
  return kept;
}

::testing::AssertionResult is_private_file(const fs::path& path) {
  return unless_not_kept(path, 0);
}

::testing::AssertionResult is_private_executable(const fs::path& path) {
  return unless_not_kept(path, 0);
}

::testing::AssertionResult is_private_folder(const fs::path& path) {
  return unless_not_kept(path, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

void open_to_everyone(const fs::path& path) {
  // An unprotected DACL that lets Everyone (S-1-1-0) in, as a folder made
  // without our DACL inherits from %LOCALAPPDATA% or wherever it lies.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  // Will point into the descriptor, which is therefore freed only after the list has been applied
  // to the path.
  ACL* dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                          nullptr);
  ::LocalFree(descriptor);
}

bool make_symlink(const fs::path& target, const fs::path& link) {
  // Wine 8 answers success and makes nothing: the link must be there.
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
         testing::is_symlink(link);
}

// FindFirstFileW describes the link itself, not its target. dwReserved0 holds a reparse tag only
// when the reparse attribute is set, so the attribute is tested first; a junction carries another
// tag and gives false.
bool is_symlink(const fs::path& path) {
  WIN32_FIND_DATAW data{};
  const HANDLE found = ::FindFirstFileW(path.c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) {
    return false;
  }
  ::FindClose(found);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && data.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

bool make_fifo(const fs::path& /*path*/) {
  return false;
}

// Wine's ntdll exports wine_get_version and that of Windows does not. GetModuleHandleW adds no
// reference to the module, so there is nothing to release.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace brisvane::testing
