# Writes the tree watcher of revision REF (src/vault/tree_watcher.{hpp,cpp})
# below OUT, keeping the files' times when their text is the same, so that
# tree_watch_bench_base is built again only when that revision's code changed.
#   cmake -DGIT=git -DSOURCE=<repository> -DREF=main -DOUT=<folder> -P tree_watch_base.cmake
foreach(file src/vault/tree_watcher.hpp src/vault/tree_watcher.cpp)
  execute_process(COMMAND "${GIT}" -C "${SOURCE}" show "${REF}:${file}"
                  OUTPUT_FILE "${OUT}/${file}.new" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "git show ${REF}:${file} failed")
  endif()
  file(COPY_FILE "${OUT}/${file}.new" "${OUT}/${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}/${file}.new")
endforeach()
