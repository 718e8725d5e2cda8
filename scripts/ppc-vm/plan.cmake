# The test VM's plan, from the PowerPC build tree's own test list:
#
#   cmake -DTESTS=tests.json -DEMULATOR=scripts/ppc-run -DPLAN=plan -DWHERE=where -P plan.cmake
#
# TESTS is the output of `ctest --show-only=json-v1`. A test whose command
# starts with the build's emulator runs in the VM: its command without the
# emulator, its working directory, its environment, its time limit and its
# skip code go to PLAN in the format that init.c reads, after the line that
# names the emulator. Every other test
# (in the card sandbox, or a desk script) stays out of it. WHERE gets one
# line per test: "vm NAME", "qemu-user NAME WHY" or "desk NAME WHY".
cmake_minimum_required(VERSION 3.19)

file(READ ${TESTS} json)
get_filename_component(emulator ${EMULATOR} REALPATH)
# What a test run in the VM finds besides its own environment, unless that
# sets the same variable.
set(base_env PATH=/usr/bin:/bin HOME=/)

set(plan "")
set(where "")
string(JSON count LENGTH "${json}" tests)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" tests ${i} name)
  string(JSON words LENGTH "${json}" tests ${i} command)
  string(JSON first GET "${json}" tests ${i} command 0)
  get_filename_component(first_real ${first} REALPATH)
  get_filename_component(first_name ${first} NAME)

  if(NOT first_real STREQUAL emulator)
    if(first_name STREQUAL "card-sandbox")
      string(APPEND where "qemu-user ${name} runs in the card sandbox, a desk program with no PowerPC build (so are the desk FTP server and the transfer scripts)\n")
    else()
      string(APPEND where "desk ${name} a desk program (${first_name}), not a PowerPC one\n")
    endif()
    continue()
  endif()

  set(record "test ${name}\n")
  set(timeout 1500)  # CTest's own default
  set(env "")
  string(JSON props ERROR_VARIABLE no_props LENGTH "${json}" tests ${i} properties)
  if(no_props)
    set(props 0)
  endif()
  if(props GREATER 0)
    math(EXPR last_prop "${props} - 1")
    foreach(p RANGE ${last_prop})
      string(JSON prop GET "${json}" tests ${i} properties ${p} name)
      if(prop STREQUAL "WORKING_DIRECTORY")
        string(JSON dir GET "${json}" tests ${i} properties ${p} value)
        string(APPEND record "dir ${dir}\n")
      elseif(prop STREQUAL "TIMEOUT")
        string(JSON timeout GET "${json}" tests ${i} properties ${p} value)
      elseif(prop STREQUAL "SKIP_RETURN_CODE")
        string(JSON code GET "${json}" tests ${i} properties ${p} value)
        string(APPEND record "skip-code ${code}\n")
      elseif(prop STREQUAL "ENVIRONMENT")
        string(JSON vars LENGTH "${json}" tests ${i} properties ${p} value)
        foreach(v RANGE ${vars})
          if(v LESS vars)
            string(JSON var GET "${json}" tests ${i} properties ${p} value ${v})
            string(APPEND env "env ${var}\n")
          endif()
        endforeach()
      elseif(prop MATCHES "^(FIXTURES_|RESOURCE_LOCK|DEPENDS|WILL_FAIL|PASS_REGULAR|FAIL_REGULAR)")
        message(FATAL_ERROR "${name}: the VM's init does not know the property ${prop}")
      endif()
    endforeach()
  endif()
  string(APPEND record "timeout ${timeout}\n")
  foreach(var IN LISTS base_env)
    string(REGEX REPLACE "=.*" "=" var_name "${var}")
    string(FIND "${env}" "env ${var_name}" set_by_test)
    if(set_by_test EQUAL -1)
      string(APPEND env "env ${var}\n")
    endif()
  endforeach()
  string(APPEND record "${env}")
  math(EXPR last_word "${words} - 1")
  foreach(w RANGE 1 ${last_word})
    string(JSON word GET "${json}" tests ${i} command ${w})
    if(word MATCHES "\n")
      message(FATAL_ERROR "${name}: a word of the command holds a newline")
    endif()
    string(APPEND record "arg ${word}\n")
  endforeach()
  string(APPEND plan "${record}run\n")
  string(APPEND where "vm ${name}\n")
endforeach()

# init puts itself at the emulator's path, which the initramfs's list could
# not name if it holds a blank.
file(WRITE ${PLAN} "emulator ${EMULATOR}\n${plan}")
file(WRITE ${WHERE} "${where}")
