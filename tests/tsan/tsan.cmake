# Under ThreadSanitizer: no suppressions file may hide a race of our own threads over an FFmpeg frame
# (a free through av_frame_unref, a copy through av_frame_copy). The probe races on purpose; each
# case passes when the tool reports it with that file.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  add_executable(frame_race_probe ${CMAKE_CURRENT_LIST_DIR}/frame_race_probe.cpp)
  target_link_libraries(frame_race_probe PRIVATE PkgConfig::FFMPEG Threads::Threads)
  target_compile_options(frame_race_probe PRIVATE ${ZZ_WARNINGS})
  file(GLOB supps CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.supp)
  foreach(supp ${supps})
    get_filename_component(name ${supp} NAME_WE)
    foreach(mode unref copy)
      add_test(NAME TsanSuppressions.${name}.${mode} COMMAND frame_race_probe ${mode})
      set_tests_properties(TsanSuppressions.${name}.${mode} PROPERTIES TIMEOUT 60
        PASS_REGULAR_EXPRESSION "WARNING: ThreadSanitizer: data race"
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 suppressions=${supp}")
    endforeach()
  endforeach()
endif()
