# The worker decodes JPEG with libjpeg-turbo and PNG with libpng (both already
# loaded with the PDF library the worker opens).
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
target_link_libraries(tarnwick_core PUBLIC JPEG::JPEG PNG::PNG)
