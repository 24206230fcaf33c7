if(AN_SANITIZE_ADDRESS AND AN_SANITIZE_THREAD)
  message(FATAL_ERROR "AN_SANITIZE_ADDRESS and AN_SANITIZE_THREAD cannot be combined")
endif()

if(AN_SANITIZE_ADDRESS)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g)
  add_link_options(-fsanitize=address,undefined)
endif()

if(AN_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()
