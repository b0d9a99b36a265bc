/* temporary_tree.h - the scratch folders of the Windows programs: one per
 * process under the system's temporary folder, removed whole afterwards. */
#ifndef ORV_TESTS_WINDOWS_TEMPORARY_TREE_H
#define ORV_TESTS_WINDOWS_TEMPORARY_TREE_H

#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <shellapi.h>

/* Removes a folder with everything in it; a missing folder is no error. */
static void RemoveTree(const char *folder) {
  char from[MAX_PATH + 2] = {0}; /* double-zero terminated */
  snprintf(from, MAX_PATH, "%s", folder);
  SHFILEOPSTRUCTA operation;
  memset(&operation, 0, sizeof operation);
  operation.wFunc = FO_DELETE;
  operation.pFrom = from;
  operation.fFlags = FOF_NO_UI;
  SHFileOperationA(&operation);
}

/* Names TEMP\<prefix>-<pid> in folder (MAX_PATH bytes) and removes what an
 * earlier process with the same id left there; 0 when no temporary folder. */
static int TemporaryTreeName(const char *prefix, char *folder) {
  DWORD length = GetTempPathA(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH - 40) return 0;
  snprintf(folder + length, MAX_PATH - length, "%s-%lu", prefix,
           (unsigned long)GetCurrentProcessId());
  RemoveTree(folder);
  return 1;
}

#endif
