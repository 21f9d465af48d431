# The checker of the documents' figures (scripts/doc-figures.py) on documents
# and sources of its own; make test's step doc-figures runs it on the real ones.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME doc_figures_checker COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tools/doc_figures_test.py)
