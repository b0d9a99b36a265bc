# cmake -DHEADER=H -DOUT=F -DSOURCE_DIR=S -P write_result_codes.cmake: the
# table of H's codes into F, as the build makes it from the public headers.
include(${SOURCE_DIR}/cmake/exports.cmake)
include(${SOURCE_DIR}/cmake/result_codes.cmake)
orv_write_result_codes(${OUT} ${HEADER})
