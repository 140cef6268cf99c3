# Developer targets. The package itself builds with R CMD INSTALL / R CMD build.
R ?= R
RSCRIPT ?= Rscript

.PHONY: install demo test check bench bench-quick bench-threads bench-load fuzz fuzz-long fuzz-model valgrind asan gctorture

# Builds and installs the package from this checkout (tools/setup.R).
install:
	$(RSCRIPT) -e 'source("tools/setup.R"); zephor_install_dependencies(); zephor_install(".")'

demo:
	$(RSCRIPT) tools/run-demo.R

test:
	$(RSCRIPT) tools/run-tests.R

check:
	$(RSCRIPT) tools/run-check.R

bench: install
	$(RSCRIPT) bench/run.R
	$(RSCRIPT) bench/model.R run --mclust 1e4:1,1e4:all,1e5:1,1e5:all --out bench/results-split.csv
	$(RSCRIPT) bench/threads.R

bench-quick: install
	$(RSCRIPT) bench/run.R --quick
	$(RSCRIPT) bench/model.R run --reps 1 --cases bench:1e5:1,gauss6:1e5:all --mclust 1e4:1

bench-threads: install
	$(RSCRIPT) bench/threads.R

bench-load: install
	$(RSCRIPT) bench/load.R

fuzz: install
	$(RSCRIPT) tools/fuzz-long.R 5000

fuzz-long: install
	$(RSCRIPT) tools/fuzz-long.R 100000

fuzz-model: install
	$(RSCRIPT) tools/fuzz-model.R 20000

valgrind:
	bash tools/valgrind.sh

asan:
	bash tools/asan.sh

gctorture: install
	$(RSCRIPT) tools/gctorture.R
