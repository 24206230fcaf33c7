# Tiny ONNX stand-ins for the library's networks, and one model OpenCV's DNN
# module cannot load, generated into the build tree by
# tests/support/make_test_models.py with Debian's python3-onnx. The test
# helper an::test::TestModels (test_models.h) encrypts them for each run.
# The demo's classifiers come from the real detector, which may be absent
# here: the tests that use them make them at run time (makeDemoClassifiers).
find_program(AN_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

set(AN_TEST_MODELS_DIR ${PROJECT_BINARY_DIR}/test-models)
# Networks of another shape or of open dimensions, for the tests of what
# opening a network takes and refuses (make_test_models.py, "Variants").
set(_an_variant_models detector_swapped detector_channels_last detector_transposed detector_nan
                       detector_open_batch person_channels_last person_open_batch vehicle_type_nan
                       vehicle_type_huge vehicle_type_open_size detector_u8 vehicle_type_u8
                       vehicle_type_i64_output detector_aux detector_overflow vehicle_type_overflow
                       detector_stretch detector_aux_nan detector_aux_i64 detector_logits detector_scaled
                       detector_negative
                       person_overflow vehicle_background_overflow cargo_overflow)
set(_an_test_model_files)
foreach(name IN ITEMS yolov8n_2025_05_26 vehicle_type_analytics_2025_04_11 person_2025_04_11
                      cargo_2024_07_29 vehicle_background_2025_04_14 dynamic_quantized two_outputs
                      ${_an_variant_models})
  list(APPEND _an_test_model_files ${AN_TEST_MODELS_DIR}/${name}.onnx)
endforeach()

add_custom_command(
  OUTPUT ${_an_test_model_files}
  COMMAND ${AN_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make_test_models.py ${AN_TEST_MODELS_DIR}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_test_models.py
  COMMENT "Generating the test models"
  VERBATIM)
# With the OpenVINO backend, the five networks and the variants also as IR
# (openvino/<name>.xml and .bin), made from the same ONNX files by the
# runtime's converter.
if(AN_WITH_OPENVINO)
  set(_an_ir_names yolov8n_2025_05_26 vehicle_type_analytics_2025_04_11 person_2025_04_11
                   cargo_2024_07_29 vehicle_background_2025_04_14 two_outputs ${_an_variant_models})
  set(_an_ir_files)
  set(_an_ir_sources)
  foreach(name IN LISTS _an_ir_names)
    list(APPEND _an_ir_files ${AN_TEST_MODELS_DIR}/openvino/${name}.xml ${AN_TEST_MODELS_DIR}/openvino/${name}.bin)
    list(APPEND _an_ir_sources ${AN_TEST_MODELS_DIR}/${name}.onnx)
  endforeach()
  add_custom_command(
    OUTPUT ${_an_ir_files}
    COMMAND ${AN_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/convert_models.py ${AN_OVC}
            ${AN_TEST_MODELS_DIR}/openvino ${_an_ir_sources}
    DEPENDS ${_an_test_model_files} ${CMAKE_CURRENT_LIST_DIR}/convert_models.py
    COMMENT "Converting the test models to OpenVINO IR"
    VERBATIM)
  list(APPEND _an_test_model_files ${_an_ir_files})
endif()
add_custom_target(an_test_models DEPENDS ${_an_test_model_files})

# Every test program links an_test_support, so all of them wait for the models.
add_dependencies(an_test_support an_test_models)
target_compile_definitions(an_test_support PUBLIC AN_TEST_MODELS_DIR="${AN_TEST_MODELS_DIR}"
                                                  AN_DEBIAN_PYTHON="${AN_DEBIAN_PYTHON}")
if(AN_WITH_OPENVINO)
  target_compile_definitions(an_test_support PUBLIC AN_OVC="${AN_OVC}")
endif()

