/*
 * The LDAP store on Windows, through wldap32, under wine: a registry whose
 * holder is killed, and the reasons a tree cannot be opened.
 *
 *   windows_ldap URL                          runs the checks (with_ldap_server.sh
 *                                             gives URL, the bind DN and the
 *                                             password file)
 *   windows_ldap child URL OBJECT COUNT READY (internal) holds OBJECT after COUNT
 *                                             exports, then waits to be killed
 *
 * - A child process opens the registry and makes its exports; while it lives
 *   the parent's open is refused at once and the Index stream shows locked.
 *   Once TerminateProcess has ended it, the parent (same machine, a holder
 *   whose process is gone) takes the registry over at once and reads every
 *   export the child was told was made.
 * - A port nothing listens on gives ORVDIR_ERR_UNREACHABLE; a server that
 *   takes the connection and never answers gives it too, within the bound
 *   that ORVDIR_LDAP_TIMEOUT sets (wldap32 has no bound of its own); a wrong
 *   password gives ORVDIR_ERR_BIND_REFUSED; a password file that others may
 *   read gives ORVDIR_ERR_NO_CREDENTIALS, and nothing is sent.
 */
#include <winsock2.h>
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "orvdir.h"
#include "tkorv.h"

static const char kClass[] = "Windows Holder";
enum { kExports = 25, kChildKilled = 9 };

static int32_t Write(TKORV_HANDLE h, int i) {
  char name[32], text[64];
  snprintf(name, sizeof name, "V%d", i);
  snprintf(text, sizeof text, "export %d of the child", i);
  uint16_t length = (uint16_t)strlen(text);
  return TKORVWriteValue(h, "Software\\Holder", name, text, 208, &length);
}

static int RunChild(const char *url, const char *object, int count, const char *ready_name) {
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready_name);
  if (ready == NULL) return 2;
  ORVDIR_CONTEXT context = 0;
  if (OrvDirOpenContext(url, &context) != ORVDIR_OK) return 3;
  TKORV_HANDLE h = NULL;
  if (TKORVOpen(context, object, &h, 0) != TKORV_OK) return 4;
  for (int i = 0; i < count; ++i) {
    if (Write(h, i) != TKORV_OK) return 5;
  }
  SetEvent(ready);
  Sleep(INFINITE);
  return 6;
}

static void KilledHolderIsTakenOver(ORVDIR_CONTEXT context, const char *url) {
  const char *object = "held-on-windows";
  OrvDirCreateClass(context, kClass);
  TKORVUpdateSchemaClass(context, kClass);
  CHECK(OrvDirCreateObject(context, object, kClass) == ORVDIR_OK, "creating %s", object);

  char ready_name[64];
  snprintf(ready_name, sizeof ready_name, "orv-ldap-ready-%lu", (unsigned long)GetCurrentProcessId());
  HANDLE ready = CreateEventA(NULL, TRUE, FALSE, ready_name);
  char program[MAX_PATH], command[4 * MAX_PATH];
  GetModuleFileNameA(NULL, program, sizeof program);
  snprintf(command, sizeof command, "\"%s\" child \"%s\" %s %d %s", program, url, object, kExports,
           ready_name);
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child)) {
    CHECK(0, "starting the child: %lu", GetLastError());
    return;
  }
  HANDLE waits[2] = {ready, child.hProcess};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 120000);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CHECK(woke == WAIT_OBJECT_0, "the child did not get to hold the registry (exit code %lu)", code);
  if (woke == WAIT_OBJECT_0) {
    CHECK(OrvDirIsStreamLocked(context, object, TKORV_INDEX_ATTRIBUTE) == 1,
          "the Index stream is not locked while the child holds it");
    TKORV_HANDLE h = NULL;
    const DWORD before = GetTickCount();
    CHECK(TKORVOpen(context, object, &h, 0) == TKORV_ERR_STREAM_REFUSED,
          "an open beside a live holder is not refused");
    CHECK(GetTickCount() - before < 5000, "the refusal waited %lu ms", GetTickCount() - before);
  }
  TerminateProcess(child.hProcess, kChildKilled);
  CHECK(WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0, "the child lives on");
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  CloseHandle(ready);
  if (woke != WAIT_OBJECT_0) return;

  TKORV_HANDLE h = NULL;
  const int32_t opened = TKORVOpen(context, object, &h, 0);
  CHECK(opened == TKORV_OK, "the open after the holder was killed gives %ld (%s)", (long)opened,
        OrvDirLastErrorText());
  if (opened != TKORV_OK) return;
  for (int i = 0; i < kExports; ++i) {
    char name[32], want[64], got[TKORV_MAX_VALUE_LENGTH + 1];
    snprintf(name, sizeof name, "V%d", i);
    snprintf(want, sizeof want, "export %d of the child", i);
    uint8_t type = 0;
    uint16_t length = TKORV_MAX_VALUE_LENGTH;
    const int32_t rc = TKORVGetValue(h, "Software\\Holder", name, got, &type, &length);
    if (rc == TKORV_OK) got[length] = '\0';
    CHECK(rc == TKORV_OK && strcmp(got, want) == 0, "%s after the takeover: %ld", name, (long)rc);
  }
  CHECK(TKORVClose(h) == TKORV_OK, "closing after the takeover");
  CHECK(OrvDirIsStreamLocked(context, object, TKORV_INDEX_ATTRIBUTE) == 0,
        "the Index stream stays locked after the close");
}

/* A TCP socket on 127.0.0.1 and a free port; listening when listens. */
static SOCKET Socket(int listens, unsigned *port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof at;
  if (s == INVALID_SOCKET || bind(s, (struct sockaddr *)&at, sizeof at) != 0 ||
      getsockname(s, (struct sockaddr *)&at, &size) != 0 || (listens && listen(s, 16) != 0)) {
    CHECK(0, "making a socket: %d", WSAGetLastError());
    return INVALID_SOCKET;
  }
  *port = ntohs(at.sin_port);
  return s;
}

static char *Env(const char *name) {
  const char *value = getenv(name);
  return value != NULL ? _strdup(value) : NULL;
}

static void SetEnv(const char *name, const char *value) {
  char text[4 * MAX_PATH];
  snprintf(text, sizeof text, "%s=%s", name, value != NULL ? value : "");
  _putenv(text);
}

/* A file holding text that this user may use and, when everyone_reads,
 * everyone may read. */
static int WriteFileFor(const char *path, const char *text, int everyone_reads) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD put = 0;
  const BOOL written = WriteFile(file, text, (DWORD)strlen(text), &put, NULL);
  CloseHandle(file);
  HANDLE token = NULL;
  unsigned char user_bytes[256];
  DWORD size = 0;
  if (!written || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenUser, user_bytes, sizeof user_bytes, &size)) {
    return 0;
  }
  CloseHandle(token);
  unsigned char acl_bytes[512];
  PACL acl = (PACL)acl_bytes;
  InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION);
  AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, ((TOKEN_USER *)user_bytes)->User.Sid);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = NULL;
  if (everyone_reads) {
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
      return 0;
    }
    AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, everyone);
  }
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
  SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  const int set = SetFileSecurityA(path, DACL_SECURITY_INFORMATION, &descriptor) != 0;
  if (everyone != NULL) FreeSid(everyone);
  return set;
}

static void ReasonsATreeCannotBeOpened(const char *url) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  const char *base = strrchr(url, '/');
  char tree[512];
  ORVDIR_CONTEXT context = 0;

  unsigned port = 0;
  SOCKET closed = Socket(0, &port);
  closesocket(closed);
  snprintf(tree, sizeof tree, "ldap://127.0.0.1:%u%s", port, base);
  int32_t rc = OrvDirOpenContext(tree, &context);
  CHECK(rc == ORVDIR_ERR_UNREACHABLE, "a port nothing listens on gives %ld", (long)rc);

  SOCKET silent = Socket(1, &port);
  snprintf(tree, sizeof tree, "ldap://127.0.0.1:%u%s", port, base);
  SetEnv("ORVDIR_LDAP_TIMEOUT", "2");
  const DWORD before = GetTickCount();
  rc = OrvDirOpenContext(tree, &context);
  const DWORD took = GetTickCount() - before;
  SetEnv("ORVDIR_LDAP_TIMEOUT", NULL);
  CHECK(rc == ORVDIR_ERR_UNREACHABLE, "a server that never answers gives %ld", (long)rc);
  /* The bound is 2 s: the open is given several times that, never forever. */
  CHECK(took < 20000, "a server that never answers held the open %lu ms", took);
  CHECK(strstr(OrvDirLastErrorText(), "did not answer") != NULL, "the reason is \"%s\"",
        OrvDirLastErrorText());
  closesocket(silent);

  char *password_file = Env("ORVDIR_LDAP_PASSWORD_FILE");
  char wrong[MAX_PATH], open_file[MAX_PATH], folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  snprintf(wrong, sizeof wrong, "%sorv-wrong-%lu", folder, (unsigned long)GetCurrentProcessId());
  snprintf(open_file, sizeof open_file, "%sorv-open-%lu", folder, (unsigned long)GetCurrentProcessId());
  CHECK(WriteFileFor(wrong, "not the password\n", 0), "writing %s", wrong);
  SetEnv("ORVDIR_LDAP_PASSWORD_FILE", wrong);
  rc = OrvDirOpenContext(url, &context);
  CHECK(rc == ORVDIR_ERR_BIND_REFUSED, "a wrong password gives %ld (%s)", (long)rc,
        OrvDirLastErrorText());
  CHECK(strstr(OrvDirLastErrorText(), "not the password") == NULL, "the reason shows the password");

  CHECK(WriteFileFor(open_file, "the password, shown to all\n", 1), "writing %s", open_file);
  SetEnv("ORVDIR_LDAP_PASSWORD_FILE", open_file);
  rc = OrvDirOpenContext(url, &context);
  CHECK(rc == ORVDIR_ERR_NO_CREDENTIALS, "a password file others may read gives %ld (%s)", (long)rc,
        OrvDirLastErrorText());
  SetEnv("ORVDIR_LDAP_PASSWORD_FILE", password_file);
  free(password_file);
  DeleteFileA(wrong);
  DeleteFileA(open_file);
  WSACleanup();
}

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "child") == 0) {
    return RunChild(argv[2], argv[3], atoi(argv[4]), argv[5]);
  }
  if (argc != 2) {
    fprintf(stderr, "usage: windows_ldap URL\n");
    return 2;
  }
  ORVDIR_CONTEXT context = 0;
  const int32_t rc = OrvDirOpenContext(argv[1], &context);
  CHECK(rc == ORVDIR_OK, "opening %s: %ld (%s)", argv[1], (long)rc, OrvDirLastErrorText());
  if (rc == ORVDIR_OK) {
    KilledHolderIsTakenOver(context, argv[1]);
    OrvDirFreeContext(context);
  }
  ReasonsATreeCannotBeOpened(argv[1]);
  return check_finish("windows_ldap");
}
