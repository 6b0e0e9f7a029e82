# Warnings for our own code. Third-party headers come in as SYSTEM includes.
add_compile_options(-Wall -Wextra)
option(WERROR "Treat warnings as errors" OFF)
if(WERROR)
  add_compile_options(-Werror)
endif()
