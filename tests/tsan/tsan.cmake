# Under ThreadSanitizer: no suppressions file may hide a race of our own threads over an FFmpeg frame
# (a free through av_frame_unref, a copy through av_frame_copy), over a fresh buffer of picture
# memory, over pixels that Mesa copies for us (an upload with glTexImage2D, a read-back with
# glReadPixels), in two of our request handlers that cpp-httplib runs at once, in a callback of ours
# that libpulse's main-loop thread runs, in our hand-over of a libpulse loop between threads, in
# our picture buffer callback that libavcodec's frame threads run, over a buffer that FFmpeg's pool
# made with our allocator or a packet queue node's buffer, over a packet or frame that our code
# makes with FFmpeg's allocator and hands to another thread; nor may it hide a lock-order inversion
# between two of our mutexes, one side taken in a callback that libdbus runs, nor an unlock of a
# mutex of ours in a callback that the Avahi client runs. The probes race (or misuse a lock) on
# purpose; each case passes when the tool reports it, as its own, with that file.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  add_executable(frame_race_probe ${CMAKE_CURRENT_LIST_DIR}/frame_race_probe.cpp)
  target_link_libraries(frame_race_probe PRIVATE PkgConfig::FFMPEG Threads::Threads)
  target_compile_options(frame_race_probe PRIVATE ${ZZ_WARNINGS})
  add_executable(gl_race_probe ${CMAKE_CURRENT_LIST_DIR}/gl_race_probe.cpp)
  target_link_libraries(gl_race_probe PRIVATE PkgConfig::EGL PkgConfig::GLES2 Threads::Threads)
  target_compile_options(gl_race_probe PRIVATE ${ZZ_WARNINGS})
  pkg_check_modules(PROBE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(http_race_probe ${CMAKE_CURRENT_LIST_DIR}/http_race_probe.cpp)
  target_link_libraries(http_race_probe PRIVATE PkgConfig::PROBE_HTTPLIB Threads::Threads)
  target_compile_options(http_race_probe PRIVATE ${ZZ_WARNINGS})
  add_executable(pulse_race_probe ${CMAKE_CURRENT_LIST_DIR}/pulse_race_probe.cpp)
  target_link_libraries(pulse_race_probe PRIVATE PkgConfig::PULSE Threads::Threads)
  target_compile_options(pulse_race_probe PRIVATE ${ZZ_WARNINGS})
  add_executable(decoder_race_probe ${CMAKE_CURRENT_LIST_DIR}/decoder_race_probe.cpp)
  target_link_libraries(decoder_race_probe PRIVATE PkgConfig::FFMPEG Threads::Threads)
  target_compile_options(decoder_race_probe PRIVATE ${ZZ_WARNINGS})
  add_executable(memory_race_probe ${CMAKE_CURRENT_LIST_DIR}/memory_race_probe.cpp)
  target_link_libraries(memory_race_probe PRIVATE platform_media Threads::Threads)
  target_compile_options(memory_race_probe PRIVATE ${ZZ_WARNINGS})
  add_executable(queue_race_probe ${CMAKE_CURRENT_LIST_DIR}/queue_race_probe.cpp)
  target_link_libraries(queue_race_probe PRIVATE engine Threads::Threads)
  target_compile_options(queue_race_probe PRIVATE ${ZZ_WARNINGS})
  pkg_check_modules(PROBE_DBUS REQUIRED IMPORTED_TARGET dbus-1)
  add_executable(dbus_lock_probe ${CMAKE_CURRENT_LIST_DIR}/dbus_lock_probe.cpp)
  target_link_libraries(dbus_lock_probe PRIVATE PkgConfig::PROBE_DBUS Threads::Threads)
  target_compile_options(dbus_lock_probe PRIVATE ${ZZ_WARNINGS})
  add_executable(handover_race_probe ${CMAKE_CURRENT_LIST_DIR}/handover_race_probe.cpp)
  target_link_libraries(handover_race_probe PRIVATE PkgConfig::FFMPEG Threads::Threads)
  target_compile_options(handover_race_probe PRIVATE ${ZZ_WARNINGS})
  add_executable(avahi_mutex_probe ${CMAKE_CURRENT_LIST_DIR}/avahi_mutex_probe.cpp)
  target_link_libraries(avahi_mutex_probe PRIVATE PkgConfig::AVAHI)
  target_compile_options(avahi_mutex_probe PRIVATE ${ZZ_WARNINGS})
  # A case passes only on a report of its own, never on one the libraries make among themselves
  # (cpp-httplib, libpulse and libavcodec race among their own threads, which not every file
  # silences): a data race one of whose accesses reaches the probe's source as the first frame past
  # the tool's interceptors and the uninstrumented libraries' frames (the probe's own access, or its
  # own call into a library), or the lock report naming the probe's callback. Every report is
  # printed (halt_on_error=0), so that a library's report before the probe's own neither passes nor
  # fails the case.
  set(past_libraries "( +#[0-9]+ [^\n]*(libsanitizer/|<null> \\()[^\n]*\n)*")
  file(GLOB supps CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.supp)
  foreach(supp ${supps})
    get_filename_component(name ${supp} NAME_WE)
    foreach(probe frame:unref frame:copy gl:upload gl:readback http:handler pulse:timer pulse:handover
                  memory:alloc memory:pool queue:buffer decoder:get_buffer handover:packet
                  handover:frame dbus:lock_order avahi:unlock)
      string(REPLACE ":" ";" parts ${probe})
      list(GET parts 0 program)
      list(GET parts 1 mode)
      if(program STREQUAL "frame")
        set(case ${mode})
      else()
        set(case ${program}_${mode})
      endif()
      if(program STREQUAL "dbus")
        set(command dbus_lock_probe)
        set(report "WARNING: ThreadSanitizer: lock-order-inversion[^\n]*\n[^\n]*\n[^=]*#[0-9]+ [^\n]*onMessageFreed[^\n]*/tests/tsan/dbus_lock_probe.cpp:")
      elseif(program STREQUAL "avahi")
        set(command avahi_mutex_probe)
        set(report "WARNING: ThreadSanitizer: unlock of an unlocked mutex[^\n]*\n[^=]*#[0-9]+ [^\n]*onClientState[^\n]*/tests/tsan/avahi_mutex_probe.cpp:")
      else()
        set(command ${program}_race_probe ${mode})
        set(report "WARNING: ThreadSanitizer: data race \\(pid=[0-9]+\\)\n[^=]*(read|write|Read|Write) of size [0-9]+ at [^\n]*\n${past_libraries} +#[0-9]+ [^\n]*/tests/tsan/${program}_race_probe.cpp:")
      endif()
      add_test(NAME TsanSuppressions.${name}.${case} COMMAND ${command})
      set_tests_properties(TsanSuppressions.${name}.${case} PROPERTIES TIMEOUT 60
        PASS_REGULAR_EXPRESSION "${report}"
        ENVIRONMENT "TSAN_OPTIONS=halt_on_error=0 second_deadlock_stack=1 suppressions=${supp}"
        ${ZZ_TSAN_GL_PROPERTIES})
    endforeach()
  endforeach()
endif()

# The test cases that start libavcodec's frame threads, by binary: they read their binary's file with
# frame_threads.supp.part added (see there). The file is made here from the two; the cases get it
# once their binary's cases have been listed, which the include below does after the listing.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(frame_thread_cases
    test_platform:H264Session.FrameThreadsTakeBuffersThemselvesAndDecodeLikeOneThread
    test_platform:H264Session.AFollowingSessionTakesOverTheBuffersOfTheOneBefore
    test_engine:HardwareDecodeStart.TwoFrameThreadsFromTheStartAndAllOfThemFromASkip
    test_engine:HardwareDecodeStart.ASkipWhoseThreadsAreRefusedPlaysOnWithTheSessionInUse
    test_engine:HardwareDecodeStart.ACrowdedMachineTakesAllTheFrameThreadsFromTheStart
    test_engine:HardwareDecodeLate.BehindTheSoundNonReferencePicturesArePassedOverUntilCaughtUp)
  set(part ${CMAKE_CURRENT_LIST_DIR}/frame_threads.supp.part)
  set(script "")
  foreach(entry ${frame_thread_cases})
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 binary)
    list(GET parts 1 case)
    set(own ${CMAKE_CURRENT_LIST_DIR}/${binary}.supp)
    set(joined ${CMAKE_CURRENT_BINARY_DIR}/tsan/${binary}.frame_threads.supp)
    file(READ ${own} own_text)
    file(READ ${part} part_text)
    file(WRITE ${joined} "${own_text}\n${part_text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${own} ${part})
    string(APPEND script "set_tests_properties([=[${case}]=] PROPERTIES ENVIRONMENT "
      "[=[TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${joined}]=])\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tsan/frame_thread_cases.cmake "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_CURRENT_BINARY_DIR}/tsan/frame_thread_cases.cmake)
endif()
