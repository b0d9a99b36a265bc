#define TKORV_ERR_KEY_EXISTS 4096  /* the key already exists */
#define TKORV_ERR_QUIET 4097
