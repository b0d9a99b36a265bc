#define ORVDIR_ERR_ONE (-601)  /* one */
#define ORVDIR_ERR_TWO (-601)  /* two */
