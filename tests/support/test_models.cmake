# Tiny ONNX stand-ins for the library's networks, generated into the build
# tree by tests/support/make_test_models.py with Debian's python3-onnx. The
# test helper an::test::TestModels (test_models.h) encrypts them for each run.
find_program(AN_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

set(AN_TEST_MODELS_DIR ${PROJECT_BINARY_DIR}/test-models)
set(_an_test_model_files)
foreach(name IN ITEMS yolov8n_2025_05_26 vehicle_type_analytics_2025_04_11 person_2025_04_11
                      cargo_2024_07_29 vehicle_background_2025_04_14)
  list(APPEND _an_test_model_files ${AN_TEST_MODELS_DIR}/${name}.onnx)
endforeach()

add_custom_command(
  OUTPUT ${_an_test_model_files}
  COMMAND ${AN_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make_test_models.py ${AN_TEST_MODELS_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_test_models.py
  COMMENT "Generating the test models"
  VERBATIM)
# The demo's set (--demo: its person classifier accepts every crop), for the
# real-video tests that run the demo's configuration.
set(_an_demo_person_model ${AN_TEST_MODELS_DIR}/demo/person_2025_04_11.onnx)
add_custom_command(
  OUTPUT ${_an_demo_person_model}
  COMMAND ${AN_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make_test_models.py ${AN_TEST_MODELS_DIR}/demo --demo
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_test_models.py
  COMMENT "Generating the demo's stand-in models"
  VERBATIM)
add_custom_target(an_test_models DEPENDS ${_an_test_model_files} ${_an_demo_person_model})

# Every test program links an_test_support, so all of them wait for the models.
add_dependencies(an_test_support an_test_models)
target_compile_definitions(an_test_support PUBLIC AN_TEST_MODELS_DIR="${AN_TEST_MODELS_DIR}")
