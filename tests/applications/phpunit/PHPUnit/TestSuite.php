<?php
// A list of tests run in order: given a class name, one test per method whose
// name begins with "test".
require_once 'PHPUnit/TestCase.php';
require_once 'PHPUnit/TestResult.php';

class PHPUnit_TestSuite
{
    var $_name = '';
    var $_tests = array();

    function PHPUnit_TestSuite($test = false)
    {
        if ($test === false) {
            return;
        }
        $this->_name = $test;
        if (!class_exists($test)) {
            return;
        }
        $methods = get_class_methods($test);
        for ($i = 0; $i < count($methods); $i++) {
            if (substr(strtolower($methods[$i]), 0, 4) == 'test') {
                $this->addTest(new $test($methods[$i]));
            }
        }
    }

    function addTest(&$test)
    {
        $this->_tests[] = &$test;
    }

    function addTestSuite($testClass)
    {
        if (class_exists($testClass)) {
            $this->addTest(new PHPUnit_TestSuite($testClass));
        }
    }

    function countTestCases()
    {
        $count = 0;
        for ($i = 0; $i < count($this->_tests); $i++) {
            $count += $this->_tests[$i]->countTestCases();
        }
        return $count;
    }

    function getName()  { return $this->_name; }
    function setName($name) { $this->_name = $name; }
    function tests()    { return $this->_tests; }
    function testCount() { return count($this->_tests); }

    function run(&$result)
    {
        for ($i = 0; $i < count($this->_tests) && !$result->shouldStop(); $i++) {
            $this->_tests[$i]->run($result);
        }
    }

    function toString() { return ''; }
}
?>
