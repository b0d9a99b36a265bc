#define ORVDIR_ERR_ONE (-601)  /* a comment that goes on
                                  and never ends
