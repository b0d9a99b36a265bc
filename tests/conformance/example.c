/*
 * example.c - a registry on a local directory tree, from C.
 *
 *   example [TREE]     (default: ./orvtree)
 *
 * Creates the tree, a class that can hold registries and one object when
 * they are missing, then opens the object's registry, writes a value, reads
 * it back, lists the keys and closes the registry.
 */
#include <stdio.h>
#include <string.h>

#include "orvdir.h"
#include "tkorv.h"

int main(int argc, char **argv) {
  const char *tree = argc > 1 ? argv[1] : "./orvtree";
  ORVDIR_CONTEXT context = 0;
  if (OrvDirCreateContext(tree, &context) != ORVDIR_OK) {
    fprintf(stderr, "cannot open the tree %s\n", tree);
    return 1;
  }
  /* Once per tree: a class with the registry's two stream attributes, and an
   * object of it. Both report "already there" on a second run. */
  OrvDirCreateClass(context, "Application");
  TKORVUpdateSchemaClass(context, "Application");
  OrvDirCreateObject(context, "settings", "Application");

  TKORV_HANDLE registry = NULL;
  int32_t rc = TKORVOpen(context, "settings", &registry, 0);
  if (rc != TKORV_OK) {
    fprintf(stderr, "TKORVOpen: %d\n", rc);
    return 1;
  }

  const char *greeting = "hello, registry";
  uint16_t length = (uint16_t)strlen(greeting);
  rc = TKORVWriteValue(registry, "Software\\Example", "Greeting", greeting, 208, &length);
  if (rc != TKORV_OK) fprintf(stderr, "TKORVWriteValue: %d\n", rc);

  char buffer[TKORV_MAX_VALUE_LENGTH + 1];
  uint8_t type = 0;
  length = TKORV_MAX_VALUE_LENGTH;
  rc = TKORVGetValue(registry, "software\\example", "greeting", buffer, &type, &length);
  if (rc == TKORV_OK) {
    buffer[length] = '\0';
    printf("read back: %s (type %u, %u bytes)\n", buffer, type, length);
  } else {
    fprintf(stderr, "TKORVGetValue: %d\n", rc);
  }

  KeyListNode *keys = NULL;
  if (TKORVEnumKeys(registry, &keys) == TKORV_OK) {
    for (KeyListNode *key = keys; key != NULL; key = key->next) printf("key: %s\n", key->name);
    TKORVFreeEnumKeys(keys);
  }

  TKORVClose(registry);
  OrvDirFreeContext(context);
  return rc == TKORV_OK ? 0 : 1;
}
