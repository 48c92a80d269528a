<?php
// The outcome of a test run: the tests run, their failures and errors, and
// the listeners told of each.
require_once 'PHPUnit/TestFailure.php';
require_once 'PHPUnit/TestListener.php';

class PHPUnit_TestResult
{
    var $_errors = array();
    var $_failures = array();
    var $_listeners = array();
    var $_passedTests = array();
    var $_runTests = 0;
    var $_stop = false;

    function addListener(&$listener)
    {
        $this->_listeners[] = &$listener;
    }

    function removeListener(&$listener)
    {
        $kept = array();
        for ($i = 0; $i < count($this->_listeners); $i++) {
            if ($this->_listeners[$i] !== $listener) {
                $kept[] = &$this->_listeners[$i];
            }
        }
        $this->_listeners = $kept;
    }

    function addError(&$test, &$t)
    {
        $this->_errors[] = new PHPUnit_TestFailure($test, $t);
        for ($i = 0; $i < count($this->_listeners); $i++) {
            $this->_listeners[$i]->addError($test, $t);
        }
    }

    function addFailure(&$test, &$t)
    {
        $this->_failures[] = new PHPUnit_TestFailure($test, $t);
        for ($i = 0; $i < count($this->_listeners); $i++) {
            $this->_listeners[$i]->addFailure($test, $t);
        }
    }

    function addPassedTest($name)
    {
        $this->_passedTests[] = $name;
    }

    function startTest(&$test)
    {
        for ($i = 0; $i < count($this->_listeners); $i++) {
            $this->_listeners[$i]->startTest($test);
        }
    }

    function endTest(&$test)
    {
        for ($i = 0; $i < count($this->_listeners); $i++) {
            $this->_listeners[$i]->endTest($test);
        }
    }

    function run(&$test)
    {
        $this->startTest($test);
        $this->_runTests++;
        $test->runBare();
        $failures = $test->getFailures();
        for ($i = 0; $i < count($failures); $i++) {
            $this->addFailure($test, $failures[$i]);
        }
        if (!count($failures)) {
            $this->addPassedTest($test->getName());
        }
        $this->endTest($test);
    }

    function errorCount()   { return count($this->_errors); }
    function errors()       { return $this->_errors; }
    function failureCount() { return count($this->_failures); }
    function failures()     { return $this->_failures; }
    function passedTests()  { return $this->_passedTests; }
    function runCount()     { return $this->_runTests; }
    function shouldStop()   { return $this->_stop; }
    function stop()         { $this->_stop = true; }
    function wasSuccessful() { return !count($this->_errors) && !count($this->_failures); }

    function toString()
    {
        $text = '';
        for ($i = 0; $i < count($this->_failures); $i++) {
            $text .= $this->_failures[$i]->toString();
        }
        return $text;
    }
}
?>
