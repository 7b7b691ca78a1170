# korvo_board_launcher: runs korvo-board-sim for a test (board_sim.h) and
# the scratch files beside it. It knows nothing of the product, so that the
# simulator's own tests, also built on their own, use it too.
add_library(korvo_board_launcher STATIC
  ${CMAKE_CURRENT_LIST_DIR}/board_sim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temp_files.cpp)
target_include_directories(korvo_board_launcher PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_features(korvo_board_launcher PUBLIC cxx_std_17)
target_compile_definitions(korvo_board_launcher PRIVATE KORVO_BOARD_SIM="$<TARGET_FILE:korvo-board-sim>")
add_dependencies(korvo_board_launcher korvo-board-sim)
